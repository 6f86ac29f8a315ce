# `math` beyond floor, ceil and trunc.
# refused: 9:12: `math.sqrt` is not available: programs have `math.ceil`, `math.floor`, `math.trunc`

import math
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return math.sqrt(2)
