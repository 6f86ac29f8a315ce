# `map`: the refusal proposes what the rewrite writes.
# refused: 8:17: `[f(x) for x in xs]`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    return list(map(lambda x: x * 2, xs))
