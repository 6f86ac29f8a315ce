# `float`, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    return int(a['n'])
