# Number formats: thousands separators, percentages, signs.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    r = []
    await sleep(0)
    for x in [0, 5, -5, 123, 1234.5, 0.125, 2.675, -0.001, 0.5, 1e400, -1e400, 1e400 - 1e400]:
        r.append(f'{x:,.2f}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 123, 1234.5, 0.125, 2.675, -0.001, 0.5, 1e400, -1e400, 1e400 - 1e400]:
        r.append(f'{x:_.3f}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 123, 1234.5, 0.125, 2.675, -0.001, 0.5, 1e400, -1e400, 1e400 - 1e400]:
        r.append(f'{x:.1%}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 123, 1234.5, 0.125, 2.675, -0.001, 0.5, 1e400, -1e400, 1e400 - 1e400]:
        r.append(f'{x:,.0%}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 123, 1234.5, 0.125, 2.675, -0.001, 0.5, 1e400, -1e400, 1e400 - 1e400]:
        r.append(f'{x:+.1f}')
        await sleep(0)
    await sleep(0)
    for x in [0, 5, -5, 123, 1234.5, 0.125, 2.675, -0.001, 0.5, 1e400, -1e400, 1e400 - 1e400]:
        r.append(f'{x: .2f}')
        await sleep(0)
    return r
