# Fixed decimals in f-strings.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    x = 2 / 3
    r = []
    r.append(f'{0.015:.2f}')
    await sleep(0)
    r.append(f'{1.005:.2f}')
    await sleep(0)
    r.append(f'{2.675:.2f}')
    await sleep(0)
    r.append(f'{-0.5:.0f}')
    await sleep(0)
    r.append(f'{0.5:.0f}')
    await sleep(0)
    r.append(f'{1.5:.0f}')
    await sleep(0)
    r.append(f'{2.5:.0f}')
    await sleep(0)
    r.append(f'{123456.785:.2f}')
    await sleep(0)
    r.append(f'{1234567.891:.2f}')
    await sleep(0)
    r.append(f'{x:.3f}')
    await sleep(0)
    r.append(f'{7:.1f}')
    await sleep(0)
    return r
