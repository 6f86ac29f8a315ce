# A generator expression kept as a value.
# refused: 8:9: a generator expression is supported as the argument of `sum`, `min`, `max`, `any`, `all`, `sorted` and `list`; elsewhere write a list comprehension: `[... for x in xs]`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    g = (x for x in [1])
