# A dict key that is not a string.
# refused: 8:13: dict keys must be string constants

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return {1: 2}
