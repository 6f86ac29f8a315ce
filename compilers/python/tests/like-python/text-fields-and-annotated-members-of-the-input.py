# Text fields compared in a generator, and members of the input annotated as text or ints.
# args: [{"card": "x1", "hour": 19, "qty": 3, "sku": "pen"}, ["x0", "x1"]]

from dataclasses import dataclass
from norvane import program
@dataclass
class Sale:
    card: str
    qty: int
@program
async def main(a, declined):
    s = Sale(a['card'], a['qty'])
    hour: int = a['hour']
    sku: str
    sku = a['sku']
    return [any(c == s.card for c in declined), s.card in declined, f'at {hour}:00',
            str(s.qty), f'{s.card}|{sku}', str(sku) + str(hour)]
