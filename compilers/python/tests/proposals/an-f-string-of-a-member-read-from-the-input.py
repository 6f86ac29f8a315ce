# An f-string of a member read from the input: the refusal proposes what the rewrite writes.
# refused: 8:18: (or `int`), and write `hour`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    return f"at {a['hour']}:00"
