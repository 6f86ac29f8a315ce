# And/or give the deciding operand.
# expect: ["a", "", 2, null, "y"]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return [0 or 'a', '' and 1, 1 and 2, None or None, 'x' if 0 else 'y']
