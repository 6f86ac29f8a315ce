# An effect not awaited.
# refused: 8:9: `effect` must be awaited: `await effect(...)`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    x = effect('k', lambda: 1)
