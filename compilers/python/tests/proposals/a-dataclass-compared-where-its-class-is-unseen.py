# A dataclass compared where the compiler cannot see the class: the refusal proposes what the rewrite writes.
# refused: 10:12: `a.sku == b.sku`

from dataclasses import dataclass
from norvane import effect, program
@dataclass
class Sale:
    card: str
def same(p, q):
    return p == q
@program
async def main(a, xs):
    return same(Sale('x'), Sale('y'))
