# A method two dataclasses define.
# refused: 19:12: `.size()` is defined by several classes (A, B): values carry no classes here, so the call cannot tell them apart; give the methods different names

from dataclasses import dataclass
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
@dataclass
class A:
    x: int
    def size(self):
        return 1
@dataclass
class B:
    y: int
    def size(self):
        return 2

@program
async def main():
    return A(1).size()
