# A module constant computed by a call.
# refused: 5:10: a module constant holds a plain value: numbers, strings, booleans, None, lists and dicts of them, arithmetic and earlier constants; compute anything else in a function

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
ITEMS = [len([])]

@program
async def main():
    return ITEMS
