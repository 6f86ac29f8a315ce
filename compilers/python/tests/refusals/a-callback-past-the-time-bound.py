# A callback past the time bound.
# refused: 8:30: effect `k`: its callback did not finish within 2 seconds; it is evaluated at every compile, so it must give its value at once

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return await effect('k', lambda: 10**10**10)
