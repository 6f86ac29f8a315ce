# Any and all, stopping at the first that decides.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [{'ok': True}, {}]
    r = []
    r.append(any([0, 2]))
    await sleep(0)
    r.append(any([]))
    await sleep(0)
    r.append(all([1, 1]))
    await sleep(0)
    r.append(all([]))
    await sleep(0)
    r.append(all([1, 0]))
    await sleep(0)
    r.append(any(x['ok'] for x in xs))
    await sleep(0)
    r.append(all(x['ok'] for x in [{'ok': False}, {}]))
    await sleep(0)
    r.append(any(y > 2 for y in [1, 2, 3]))
    await sleep(0)
    return r
