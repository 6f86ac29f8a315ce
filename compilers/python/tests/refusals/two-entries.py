# Two entries.
# refused: 10:1: only one function may be marked `@program`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 1
@program
async def other():
    return 2
