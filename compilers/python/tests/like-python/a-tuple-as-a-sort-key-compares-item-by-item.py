# A tuple as a sort key compares item by item.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
ROWS = [{'p': 2, 'n': 1, 'id': 'x'}, {'p': 1, 'n': 5, 'id': 'y'}, {'p': 2, 'n': 0, 'id': 'z'}]
TWO = [{'p': 2, 'n': 1, 'id': 'x'}, {'p': 2, 'n': 0, 'id': 'z'}]
def rank(t):
    return t['p'], t['n']

@program
async def main():
    await sleep(0)
    up = sorted(TWO, key=lambda t: (t['p'], t['n']))
    await sleep(0)
    down = sorted(TWO, key=lambda t: (t['p'], -t['n']), reverse=True)
    await sleep(0)
    rows = list(TWO)
    await sleep(0)
    rows.sort(key=rank)
    await sleep(0)
    r = []
    r.append(up[0]['id'])
    await sleep(0)
    r.append(down[0]['id'])
    await sleep(0)
    r.append(min(ROWS, key=lambda t: (t['p'], t['n']))['id'])
    await sleep(0)
    r.append(max(ROWS, key=rank)['id'])
    await sleep(0)
    r.append(rows[0]['id'])
    await sleep(0)
    return r
