# Tuples: returned, unpacked, swapped, in module constants and loops.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
A, B = 8, 18
PAIRS = [('a', 3), ('b', 1)]
def split(total, parts):
    share = total // parts
    return share, total - share * parts

@program
async def main():
    share, rest = split(B, 5)
    a, b = 1, 2
    a, b = b, a
    r = []
    r.append([share, rest])
    await sleep(0)
    r.append([a, b])
    await sleep(0)
    r.append([A, B, PAIRS])
    await sleep(0)
    r.append([k + str(v) for k, v in PAIRS])
    await sleep(0)
    r.append((1, 'x') == (1, 'x'))
    await sleep(0)
    r.append(2 in (1, 2))
    await sleep(0)
    r.append(len((3, 4, 5)))
    await sleep(0)
    return r
