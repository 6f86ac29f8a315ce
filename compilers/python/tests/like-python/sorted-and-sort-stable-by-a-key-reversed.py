# Sorted and sort: stable, by a key, reversed.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [{'p': 2, 'n': 'a'}, {'p': 1, 'n': 'b'}, {'p': 2, 'n': 'c'}]
    up = sorted(xs, key=lambda x: x['p'])
    await sleep(0)
    down = sorted(xs, key=lambda x: x['p'], reverse=True)
    await sleep(0)
    ys = [3, 1, 2]
    ys.sort()
    await sleep(0)
    zs = [1, 3, 2]
    zs.sort(key=lambda z: z, reverse=True)
    await sleep(0)
    r = []
    r.append([x['n'] for x in up])
    await sleep(0)
    r.append([x['n'] for x in down])
    await sleep(0)
    r.append(sorted([2.5, -1, 0]))
    await sleep(0)
    r.append(sorted([]))
    await sleep(0)
    r.append(ys)
    await sleep(0)
    r.append(zs)
    await sleep(0)
    return r
