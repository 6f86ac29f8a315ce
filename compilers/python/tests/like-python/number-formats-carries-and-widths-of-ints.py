# Number formats: a grouped carry, an int that is a float, the width of a name's int.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def bad(x):
    try:
        return f'{x:d}'
    except Exception:
        return 'raised'

@program
async def main():
    n = 1234567
    xs = [1, 2]
    await sleep(0)
    r = []
    r.append(f'{999.96:,.1f}')
    await sleep(0)
    r.append(f'{n:,}')
    await sleep(0)
    r.append(f'{len(xs):>4}')
    await sleep(0)
    r.append(f'{-n:012}')
    await sleep(0)
    r.append(f'{7 // 2:03}')
    await sleep(0)
    r.append(f'{n:}')
    await sleep(0)
    r.append(bad(2.5))
    await sleep(0)
    r.append(bad(2))
    await sleep(0)
    return r
