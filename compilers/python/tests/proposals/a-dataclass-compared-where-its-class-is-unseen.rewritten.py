# A dataclass compared where the compiler cannot see the class, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@dataclass
class Sale:
    card: str
def same(p, q):
    return p.card == q.card
@program
async def main(a, xs):
    return same(Sale('x'), Sale('y'))
