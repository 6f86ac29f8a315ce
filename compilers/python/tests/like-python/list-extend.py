# list.extend: by a literal, by itself, through another name, in a member, the receiver read first.
# args: [[3, 1, 2]]

from dataclasses import dataclass
from norvane import program
@dataclass
class Bag:
    items: list
def put(log, name, value):
    log.append(name)
    return value
@program
async def main(a):
    xs = [1]
    xs.extend([2, 3])
    xs.extend(xs)
    ys = xs
    ys.extend(xs)
    zs = []
    zs.extend(a)
    zs.extend((4, 5))
    zs.extend(sorted(a))
    zs.extend([x * 10 for x in a])
    zs.extend(zip(a, a))
    zs.extend([])
    log = []
    put(log, 'target', zs).extend(put(log, 'items', [6]))
    d = {'k': [0]}
    d['k'].extend(a)
    b = Bag([1])
    b.items.extend(a)
    a.extend([7])
    return [xs, ys is xs, zs, log, d, b, a]
