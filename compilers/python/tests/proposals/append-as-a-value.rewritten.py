# `append` as a value, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    ys = []
    ys.append(1)
    return ys
