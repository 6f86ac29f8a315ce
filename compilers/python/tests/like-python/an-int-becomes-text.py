# An int becomes text; a float's is refused at compile time.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    n = 4
    r = []
    r.append(f'{7 // 2}')
    await sleep(0)
    r.append(str(len([1, 2]) * 3))
    await sleep(0)
    r.append(f'{round(2.5)}|{-n}|{n ** 2}')
    await sleep(0)
    r.append(f'{max(n, 10) % 7}')
    await sleep(0)
    return r
