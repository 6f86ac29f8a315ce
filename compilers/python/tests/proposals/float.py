# `float`: the refusal proposes what the rewrite writes.
# refused: 8:12: `int(x)`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    return float(a['n'])
