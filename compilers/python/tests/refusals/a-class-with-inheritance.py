# A class with inheritance.
# refused: 7:1: classes with inheritance are not supported: the engine's values carry no classes; write a `@dataclass` of its own fields, or functions over dicts

from dataclasses import dataclass
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
@dataclass
class A(B):
    x: int

@program
async def main():
    return 1
