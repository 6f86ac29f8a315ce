# A dataclass method named pop, which a list's pop would be taken for.
# refused: 11:5: a method named `pop` would be taken for the list or dict method `.pop()`: name it otherwise

from dataclasses import dataclass
from norvane import program

@dataclass
class Stack:
    items: list

    def pop(self):
        return self.items[-1]

@program
async def main():
    xs = [1, 2]
    x = xs.pop()
    return [x, xs]
