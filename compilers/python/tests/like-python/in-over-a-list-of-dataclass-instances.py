# `in` over a list annotated as one of dataclass instances.
# args: [["x0", "x1"]]

from dataclasses import dataclass
from norvane import program
@dataclass
class Sale:
    card: str
@dataclass
class Refund:
    card: str
def has(xs: list[Sale], s: Sale):
    return s in xs
def refunded(xs: list[Sale], r: Refund):
    return r not in xs
@program
async def main(cards):
    sales = [Sale(c) for c in cards]
    return [has(sales, Sale('x1')), has(sales, Sale('zz')), refunded(sales, Refund('x1'))]
