# A durable operation in a closure.
# refused: 8:17: `effect` is a durable operation: it may only run in the entry function

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    f = lambda: effect('k', lambda: 1)
    return 1
