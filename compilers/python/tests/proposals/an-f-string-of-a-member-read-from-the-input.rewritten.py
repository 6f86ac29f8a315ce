# An f-string of a member read from the input, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    hour: int = a['hour']
    return f"at {hour}:00"
