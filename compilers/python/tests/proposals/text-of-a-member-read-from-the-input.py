# Text of a member read from the input: the refusal proposes what the rewrite writes.
# refused: 8:16: `n: str = a['n']`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    return str(a['n'])
