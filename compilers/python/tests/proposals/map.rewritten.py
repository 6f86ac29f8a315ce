# `map`, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    f = lambda x: x * 2
    return [f(x) for x in xs]
