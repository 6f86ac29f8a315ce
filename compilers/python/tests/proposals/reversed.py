# `reversed`: the refusal proposes what the rewrite writes.
# refused: 8:17: `for i in range(len(xs) - 1, -1, -1)`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    return list(reversed(xs))
