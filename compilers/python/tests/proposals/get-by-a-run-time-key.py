# `.get` by a run-time key of a dict the compiler cannot see: the refusal proposes what the rewrite writes.
# refused: 9:12: `PRICES.get(sku, 0)`

from dataclasses import dataclass
from norvane import effect, program
PRICES = {'pen': 2, 'ink': 5}
@program
async def main(a, xs):
    return a.get(a['sku'])
