# A dataclass field left out.
# refused: 12:12: the field `x` is not given a value

from dataclasses import dataclass
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
@dataclass
class A:
    x: int

@program
async def main():
    return A()
