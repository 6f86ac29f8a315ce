# `in` on a string.
# refused: 8:12: `in` tests a list's items or a dict's keys; strings have no such operation here, and a Python effect cannot do it for the program, since its callback cannot see the program's values (it gives the value it gave when compiled): shape the text before it is sent as input, or write this program in TypeScript or Rust, whose effects receive their inputs

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 'a' in 'abc'
