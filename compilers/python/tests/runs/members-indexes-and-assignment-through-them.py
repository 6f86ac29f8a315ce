# Members, indexes and assignment through them.
# expect: [3, 11, 3, true, false, false]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    d = {'a': {'b': [1, 2, 3]}, 'n': 1}
    xs = d['a']['b']
    xs[0] += 10
    d['n'] = xs[-1]
    d['new']: int = len(xs)
    return [d['n'], xs[0], d['new'], 'new' in d, 'gone' in d, 'n' not in d]
