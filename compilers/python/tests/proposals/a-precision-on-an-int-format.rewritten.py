# A precision on an int format, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    n = 3
    return f'{n:.2f}'
