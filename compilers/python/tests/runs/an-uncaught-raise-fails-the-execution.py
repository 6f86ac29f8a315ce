# An uncaught raise fails the execution.
# error: boom

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    raise ValueError('boom')
