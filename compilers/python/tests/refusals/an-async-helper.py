# An async helper.
# refused: 9:1: only the entry function, marked `@program`, may be `async`; helpers are plain `def` functions

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 1
async def helper():
    return 2
