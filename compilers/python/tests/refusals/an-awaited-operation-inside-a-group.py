# An awaited operation inside a group.
# refused: 8:25: a group takes calls of `effect`, `wait_for_event`, `sleep`, `sleep_until` and `invoke`, not awaited

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return await gather(await sleep(1))
