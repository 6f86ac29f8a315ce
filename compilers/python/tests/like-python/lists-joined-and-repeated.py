# Lists joined and repeated, extended in place; text repeated.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [1, 2] + [3]
    ys = xs
    ys += [4]
    zs = 2 * [0]
    return [xs, ys, zs, xs * 0, '-' * 3, 'ab' * 0, [] + xs]
