# A precision on an int format: the refusal proposes what the rewrite writes.
# refused: 9:15: `{n:.2f}`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    n = 3
    return f'{n:.2d}'
