# `range` as a value.
# refused: 8:12: `range` can only be looped over: `for i in range(...)`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return range(3)
