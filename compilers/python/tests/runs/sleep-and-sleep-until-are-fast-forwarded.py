# Sleep and sleep_until are fast-forwarded.
# expect: "slept"

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    await sleep(1.5)
    await sleep_until(1700000000)
    n = 2
    await sleep(n)
    return 'slept'
