# An error class nobody catches fails the run with its message.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
class OutOfStock(LookupError):
    pass

@program
async def main():
    raise OutOfStock('no ink left')
