# Every refusal of a file at once, in the order of their places.
# refused: 7:10: a module constant holds a plain value: numbers, strings, booleans, None, lists and dicts of them, arithmetic and earlier constants; compute anything else in a function
# refused: 11:9: `float` is not available in programs: numbers are doubles already: use the number itself (`int(x)` cuts off its fraction); text does not become a number here, and a Python effect cannot do it for the program, since its callback cannot see the program's values (it gives the value it gave when compiled): shape the text before it is sent as input, or write this program in TypeScript or Rust, whose effects receive their inputs
# refused: 12:30: effect `k`: its callback raised ZeroDivisionError: division by zero

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
ITEMS = [f()]

@program
async def main():
    x = float(1)
    return await effect('k', lambda: 1 / 0)
