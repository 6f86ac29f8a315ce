# `==` that may meet instances of two classes.
# refused: 14:27: `==` may compare a dataclass instance here with a value of another class: the engine's values carry no classes, so an instance would equal a dict, or an instance of another class, with the same members; compare fields the compiler sees are numbers or text (`a.sku == b.sku`, fields annotated `int`, `float`, `str` or `bool`)
# refused: 18:12: `==` may compare a dataclass instance here with a value of another class: the engine's values carry no classes, so an instance would equal a dict, or an instance of another class, with the same members; compare fields the compiler sees are numbers or text (`a.sku == b.sku`, fields annotated `int`, `float`, `str` or `bool`)

from dataclasses import dataclass
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
@dataclass
class A:
    x: int
    tags: list
def other(x):
    return x
def same(a, b):
    return a.x == b.x and a.tags == b.tags

@program
async def main():
    return A(1) == other(0)
