# Number formats of ints: separators, signs, zero padding, fills.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    r = []
    await sleep(0)
    for x in [0, 5, -5, 1234, -98765, 42]:
        r.append(f'{x:,d}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 1234, -98765, 42]:
        r.append(f'{x:+d}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 1234, -98765, 42]:
        r.append(f'{x:05d}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 1234, -98765, 42]:
        r.append(f'{x:x<6d}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 1234, -98765, 42]:
        r.append(f'{x:>+7,d}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 1234, -98765, 42]:
        r.append(f'{x:_}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 1234, -98765, 42]:
        r.append(f'{x:^7}')
        await sleep(0)
    return r
