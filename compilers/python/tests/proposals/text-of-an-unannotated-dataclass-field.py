# Text of an unannotated dataclass field: the refusal proposes what the rewrite writes.
# refused: 12:15: `card: str`

from dataclasses import dataclass
from norvane import effect, program
@dataclass
class Sale:
    card: object
@program
async def main(a, xs):
    s = Sale(a['card'])
    return f'{s.card}!'
