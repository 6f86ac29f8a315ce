# For over lists and ranges; the name keeps its last value.
# expect: [[3, 5, 0, 1, 2, 2, 5, 8, 5, 3, 1], 8, 1]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    seen = []
    for x in [3, 4, 5]:
        if x == 4:
            continue
        seen.append(x)
    for i in range(3):
        seen.append(i)
    await sleep(0)
    for i in range(2, 10, 3):
        seen.append(i)
    await sleep(0)
    for j in range(5, 0, -2):
        seen.append(j)
    for k in range(0):
        seen.append('never')
    return [seen, i, j]
