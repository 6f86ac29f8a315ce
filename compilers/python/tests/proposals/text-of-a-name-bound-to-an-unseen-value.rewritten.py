# Text of a name bound to an unseen value, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    n: int = a['n']
    return f'{n}'
