# A width without a type of a float: the refusal proposes what the rewrite writes.
# refused: 9:15: `{x:>4.0f}`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    x = a['n'] / 2
    return f'{x:>4}'
