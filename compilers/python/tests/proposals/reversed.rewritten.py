# `reversed`, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    out = []
    for i in range(len(xs) - 1, -1, -1):
        out.append(xs[i])
    return out
