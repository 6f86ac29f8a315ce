# A callback whose value is not JSON.
# refused: 8:30: effect `k`: its value cannot be written as JSON (Object of type set is not JSON serializable)

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return await effect('k', lambda: {1, 2})
