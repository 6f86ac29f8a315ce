# Enumerate and zip.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    out = []
    for i, x in enumerate(['a', 'b']):
        out.append([i, x])
    for i, x in enumerate(['c'], 5):
        out.append([i, x])
    await sleep(0)
    for a, b in zip([1, 2, 3], ['x', 'y']):
        out.append([a, b])
    await sleep(0)
    return [out, list(enumerate([7, 8], start=1)), list(zip([1, 2], [3, 4], [5]))]
