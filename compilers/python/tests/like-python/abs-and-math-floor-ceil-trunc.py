# Abs and math.floor, ceil, trunc.

import math
from math import floor
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    r = []
    r.append(abs(-2.5))
    await sleep(0)
    r.append(abs(3))
    await sleep(0)
    r.append(math.floor(-2.5))
    await sleep(0)
    r.append(math.ceil(2.1))
    await sleep(0)
    r.append(math.trunc(-2.7))
    await sleep(0)
    r.append(floor(7 / 2))
    await sleep(0)
    r.append(math.ceil(-0.5) == 0)
    await sleep(0)
    return r
