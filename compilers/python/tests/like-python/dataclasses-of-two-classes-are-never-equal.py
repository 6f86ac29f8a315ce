# Dataclasses of two classes, or an instance and a dict, are never equal.

from dataclasses import dataclass
from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
@dataclass
class A:
    x: int
    def same(self, other):
        return self.x == other.x
@dataclass
class B:
    x: int

@program
async def main():
    a = A(1)
    b = B(1)
    order = await wait_for_event('order')
    r = []
    r.append(A(1) == B(1))
    await sleep(0)
    r.append(A(1) == {'x': 1})
    await sleep(0)
    r.append({'x': 1} != A(1))
    await sleep(0)
    r.append(a == A(1))
    await sleep(0)
    r.append(a != B(1))
    await sleep(0)
    r.append(a == order)
    await sleep(0)
    r.append(a.x == b.x)
    await sleep(0)
    r.append(a in [A(2), A(1)])
    await sleep(0)
    r.append(a in [B(1)])
    await sleep(0)
    r.append([a.same(A(1)), a.same(b)])
    await sleep(0)
    return r
