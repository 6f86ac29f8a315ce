# Regular expressions.
# refused: 4:8: programs may import only from `norvane`: regular expressions are not available: the engine's only text operations are `+` and `==`, and a Python effect cannot do it for the program, since its callback cannot see the program's values (it gives the value it gave when compiled): shape the text before it is sent as input, or write this program in TypeScript or Rust, whose effects receive their inputs

import re
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 1
