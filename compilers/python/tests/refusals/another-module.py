# Another module.
# refused: 4:8: programs may import only from `norvane`

import json
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 1
