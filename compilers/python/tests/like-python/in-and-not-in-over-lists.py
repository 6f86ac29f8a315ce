# In and not in over lists.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [1, 'a', [2]]
    ys = sorted([3, 4])
    r = []
    r.append(1 in xs)
    await sleep(0)
    r.append('a' in xs)
    await sleep(0)
    r.append('b' not in xs)
    await sleep(0)
    r.append([2] in xs)
    await sleep(0)
    r.append(3 in ys)
    await sleep(0)
    r.append(5 in [1, 2])
    await sleep(0)
    r.append('k' in {'k': 1})
    await sleep(0)
    return r
