# List comprehensions: a filter, nested loops, ranges, unpacking.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [3, 1, 4, 1, 5]
    r = []
    r.append([x * 2 for x in xs if x > 1])
    await sleep(0)
    r.append([a + b for a in [1, 2] for b in [10, 20]])
    await sleep(0)
    r.append([i * i for i in range(4)])
    await sleep(0)
    r.append([p[0] for p in [[1, 2], [3, 4]]])
    await sleep(0)
    r.append([a * b for a, b in [[1, 2], [3, 4]]])
    await sleep(0)
    r.append([[y for y in xs if y == x] for x in [1]])
    await sleep(0)
    return r
