# Effect through the module.
# refused: 9:18: call `effect` by the name it is imported under: `from norvane import effect`

import norvane
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return await norvane.effect('k', lambda: 1)
