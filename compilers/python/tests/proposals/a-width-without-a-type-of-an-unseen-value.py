# A width without a type of an unseen value: the refusal proposes what the rewrite writes.
# refused: 9:15: `{d:,d}`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    d = a['d']
    return f'{d:,}'
