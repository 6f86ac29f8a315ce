# Text of a name bound to an unseen value: the refusal proposes what the rewrite writes.
# refused: 9:15: (`n: str = ...`, or `int`)

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    n = a['n']
    return f'{n}'
