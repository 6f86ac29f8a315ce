# A callback past the memory bound.
# refused: 8:30: effect `k`: its callback needs more than 256 MiB of memory

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return await effect('k', lambda: 'x' * 2**30)
