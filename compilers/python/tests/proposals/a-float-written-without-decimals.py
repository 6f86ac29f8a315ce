# A float written without decimals: the refusal proposes what the rewrite writes.
# refused: 9:15: `f"{x:.2f}"`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    price: float = a['price']
    return f'{price}'
