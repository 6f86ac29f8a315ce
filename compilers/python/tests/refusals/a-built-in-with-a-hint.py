# A built-in with a hint.
# refused: 8:12: `float` is not available in programs: numbers are doubles already: use the number itself (`int(x)` cuts off its fraction); text does not become a number here, and a Python effect cannot do it for the program, since its callback cannot see the program's values (it gives the value it gave when compiled): shape the text before it is sent as input, or write this program in TypeScript or Rust, whose effects receive their inputs

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return float(1)
