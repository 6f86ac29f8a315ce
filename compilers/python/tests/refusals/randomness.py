# Randomness.
# refused: 4:8: programs may import only from `norvane`: a program must give the same result when it is replayed: take random numbers from the program's arguments or an event's payload

import random
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 1
