# `append` as a value: the refusal proposes what the rewrite writes.
# refused: 9:12: `items.append(x)` as a statement

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    ys = []
    return ys.append(1)
