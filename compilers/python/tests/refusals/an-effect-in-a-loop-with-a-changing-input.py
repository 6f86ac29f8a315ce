# An effect in a loop with a changing input.
# refused: 9:9: `charge` is called in a loop with an input that changes on each pass; an effect runs once per execution with one input: call it once with the whole list and loop over its result

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    for x in [1, 2]:
        await effect('charge', lambda: 1, {'n': x})
