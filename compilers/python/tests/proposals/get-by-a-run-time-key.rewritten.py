# `.get` by a run-time key of a dict the compiler cannot see, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
PRICES = {'pen': 2, 'ink': 5}
@program
async def main(a, xs):
    sku = a['sku']
    return PRICES.get(sku, 0)
