# An effect key that is not a constant.
# refused: 9:25: the key of an effect must be a string constant

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    k = 'a'
    return await effect(k, lambda: 1)
