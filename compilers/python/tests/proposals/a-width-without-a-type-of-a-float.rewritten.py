# A width without a type of a float, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    x = a['n'] / 2
    return f'{x:>4.0f}'
