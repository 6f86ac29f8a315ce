# Clocks.
# refused: 4:8: programs may import only from `norvane`: a program reads no clock, so that a replay gives the same result: take the time from the program's arguments or an event's payload, and wait with `await sleep(...)`

import time
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 1
