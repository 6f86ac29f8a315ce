# Unpacking a list of another length raises Python's ValueError.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def items(n):
    return [i * 10 for i in range(n)]

@program
async def main():
    out = []
    for n in [1, 3, 2]:
        try:
            x, y = items(n)
            out.append(x + y)
        except ValueError as e:
            out.append(str(e))
        await sleep(0)
    for rows in [[[1, 2], [3]], [[4, 5, 6]]]:
        try:
            for x, y in rows:
                out.append(x * y)
        except ValueError as e:
            out.append(str(e))
        await sleep(0)
    try:
        out.append([x for x, y in [[1, 2], [3, 4, 5]]])
    except ValueError as e:
        out.append(str(e))
    await sleep(0)
    a, b, c = items(2)
    return out
