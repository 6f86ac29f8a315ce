# A width without a type of an unseen value, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    d = a['d']
    return f'{d:,d}'
