# Effects with and without input; a failed effect is caught.
# effects: {"a": "ra", "b": 2, "bad": "__fail__"}
# expect: ["ra", [3, "failed"]]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    a = await effect('a', lambda: 1, {'x': 1})
    b = 1 + await effect('b', lambda: 2)
    try:
        await effect('bad', lambda: 0)
    except Exception as e:
        b = [b, e]
    return [a, b]
