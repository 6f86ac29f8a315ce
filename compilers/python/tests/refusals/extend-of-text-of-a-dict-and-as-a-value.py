# Extend of text, of a dict, and as a value.
# refused: 11:5: `extend` appends a list's items here: a string's characters cannot be taken apart, and a Python effect cannot do it for the program, since its callback cannot see the program's values (it gives the value it gave when compiled): shape the text before it is sent as input, or write this program in TypeScript or Rust, whose effects receive their inputs
# refused: 12:5: `extend` appends a list's items here: the engine cannot list a dict's keys; keep the keys in a list of their own
# refused: 13:12: `.extend()` is not supported: `extend` gives nothing back: call `items.extend(more)` as a statement of its own

from norvane import program

@program
async def main():
    xs = []
    xs.extend('ab')
    xs.extend({'a': 1})
    return xs.extend([1])
