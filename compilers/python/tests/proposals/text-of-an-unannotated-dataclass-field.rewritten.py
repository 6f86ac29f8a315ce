# Text of an unannotated dataclass field, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@dataclass
class Sale:
    card: str
@program
async def main(a, xs):
    s = Sale(a['card'])
    return f'{s.card}!'
