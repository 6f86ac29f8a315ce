# An event with the armed payload.
# expect: "ok"

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return await wait_for_event('greeted')
