# Groups: gather waits for all, race takes the first settled.
# effects: {"a": "ra", "b": "rb"}
# expect: [["ra", "<undefined>", "ok"], "rb"]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    all = await gather(effect('a', lambda: 1), sleep(1), wait_for_event('e'))
    first = await race(wait_for_event('e2'), effect('b', lambda: 2))
    return [all, first]
