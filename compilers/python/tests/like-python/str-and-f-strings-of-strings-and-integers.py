# Str, f-strings over strings and integers, joining and comparing text.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    n = 3
    name = 'Vessa'
    xs = [1, 2]
    r = []
    r.append(str(42))
    await sleep(0)
    r.append(str(-7))
    await sleep(0)
    r.append(f'{n} items for {name}')
    await sleep(0)
    r.append(f'{len(xs)}/{n + 1}')
    await sleep(0)
    r.append(f'{n > 1}{None}')
    await sleep(0)
    r.append('a' + name == 'aVessa')
    await sleep(0)
    r.append(f'plain')
    await sleep(0)
    r.append(str(n * 2))
    await sleep(0)
    return r
