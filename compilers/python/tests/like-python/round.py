# Round: ties to even, to digits at the exact decimal value.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    r = []
    r.append(round(0.5))
    await sleep(0)
    r.append(round(1.5))
    await sleep(0)
    r.append(round(2.5))
    await sleep(0)
    r.append(round(-0.5))
    await sleep(0)
    r.append(round(-1.5))
    await sleep(0)
    r.append(round(0.49999999999999994))
    await sleep(0)
    r.append(round(2.675, 2))
    await sleep(0)
    r.append(round(0.015, 2))
    await sleep(0)
    r.append(round(1.005, 2))
    await sleep(0)
    r.append(round(123456.785, 2))
    await sleep(0)
    r.append(round(1234567.891, 1))
    await sleep(0)
    r.append(round(2.5, 0))
    await sleep(0)
    r.append(round(-2.675, 2))
    await sleep(0)
    r.append(round(7, 2))
    await sleep(0)
    return r
