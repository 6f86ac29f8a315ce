# Sum, min and max.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [{'p': 3, 'n': 'a'}, {'p': 1, 'n': 'b'}, {'p': 3, 'n': 'c'}, {'p': 1, 'n': 'd'}]
    r = []
    r.append(sum([1, 2, 3]))
    await sleep(0)
    r.append(sum([0.1, 0.2, 0.3]))
    await sleep(0)
    r.append(sum([], 10))
    await sleep(0)
    r.append(sum(x['p'] for x in xs))
    await sleep(0)
    r.append(min([4, 2, 8]))
    await sleep(0)
    r.append(max(4, 9, 2))
    await sleep(0)
    r.append(min(3, 1.5))
    await sleep(0)
    r.append(max([2.5]))
    await sleep(0)
    r.append(min(xs, key=lambda x: x['p'])['n'])
    await sleep(0)
    r.append(max(xs, key=lambda x: x['p'])['n'])
    await sleep(0)
    r.append(max([1, 1.0]))
    await sleep(0)
    r.append(min([-0.0, 0.0]))
    await sleep(0)
    return r
