# A float written without decimals, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    price: float = a['price']
    return f'{price:.2f}'
