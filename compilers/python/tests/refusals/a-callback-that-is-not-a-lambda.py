# A callback that is not a lambda.
# refused: 10:30: effect `k`: its callback must be a lambda without parameters, `lambda: value`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def helper():
    return 1

@program
async def main():
    return await effect('k', helper)
