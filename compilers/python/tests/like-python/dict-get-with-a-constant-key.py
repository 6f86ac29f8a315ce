# Dict get with a constant key.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    d = {'a': 1, 'n': None}
    return [d.get('a'), d.get('b'), d.get('b', 5), d.get('n', 5), d.get('a', 0) + 1]
