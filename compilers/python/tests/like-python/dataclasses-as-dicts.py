# Dataclasses as dicts: fields, defaults, methods, keyword arguments.

from dataclasses import dataclass
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
@dataclass
class Item:
    """A line of an order."""
    name: str
    price: float
    qty: int = 1
    def total(self):
        return self.price * self.qty
    def label(self, prefix, sep='-'):
        return prefix + sep + self.name

@program
async def main():
    a = Item('pen', 2.5)
    b = Item(qty=3, name='ink', price=4)
    b.qty += 1
    return [a, b.total(), a.total(), b.label('x'), a == Item('pen', 2.5, 1)]
