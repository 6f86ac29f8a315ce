# Module constants: nested lists and dicts, built once, read everywhere.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
LIMIT = 10
RATES = {'standard': [5, 7.5], 'express': {'base': 12, 'per_kg': -2}}
STEPS = [LIMIT, LIMIT * 2, -LIMIT]
SIZES = {'s': [1], 'm': [1, 2]}
NAMES = ['a', 'b']
def rate(kind):
    return RATES['standard'] if kind == 'standard' else None
def same():
    return RATES

@program
async def main():
    r = []
    r.append(RATES['express']['base'] + STEPS[1])
    await sleep(0)
    r.append(rate('standard'))
    await sleep(0)
    r.append(same() is RATES)
    await sleep(0)
    r.append(list(RATES.keys()))
    await sleep(0)
    r.append([k for k, v in RATES.items()])
    await sleep(0)
    r.append([len(v) for v in SIZES.values()])
    await sleep(0)
    r.append(NAMES)
    await sleep(0)
    return r
