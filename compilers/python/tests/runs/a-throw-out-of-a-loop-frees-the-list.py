# A throw out of a loop lets the list change again.
# expect: 4

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = [1, 2, 3]
    try:
        for x in xs:
            raise ValueError('out')
    except Exception:
        xs.append(4)
    return len(xs)
