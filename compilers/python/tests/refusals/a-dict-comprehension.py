# A dict comprehension.
# refused: 8:12: dict comprehensions are not supported: the engine sets members by constant names only; build the dict with its keys written out

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return {k: 1 for k in ['a']}
