# Comparisons, chained ones too, and identity.
# expect: [true, false, true, true, false, true, true, false, true]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    x = 5
    d = {'k': 5}
    return [1 < x < 10, 1 < x > 6, x == 5 != 4, 0 <= d['k'] <= x, x is None, None is None, x is not None, not x, [1, {'a': 2}] == [1, {'a': 2}]]
