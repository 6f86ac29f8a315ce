# Number formats: widths, fills, alignments, zero padding.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    r = []
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:8.2f}')
        await sleep(0)
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:<8.1f}')
        await sleep(0)
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:^9.1f}')
        await sleep(0)
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:*>7.1f}')
        await sleep(0)
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:=+8.1f}')
        await sleep(0)
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:08.2f}')
        await sleep(0)
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:7.1%}')
        await sleep(0)
    await sleep(0)
    for x in [7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]:
        r.append(f'{x:3.1f}')
        await sleep(0)
    return r
