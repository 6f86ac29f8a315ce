# Len and list.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [1, 2]
    ys = list(xs)
    ys.append(3)
    return [len(xs), ys, list(), list(x for x in xs)]
