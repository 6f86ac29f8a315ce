# An `except` lets what the engine raises of other classes pass, told by its message.
# args: [[{"pair": [1, 2], "total": 4}, {"pair": [1], "total": 0}, {}]]

from norvane import program, sleep
class ShareError(Exception):
    pass
def share(total):
    if total == 0:
        raise ShareError('nothing to share')
    return 100 // total
def split(order):
    try:
        return share(order['total'])
    except ShareError as e:
        return str(e)
def pair(order):
    try:
        a, b = order['pair']
        return a + b
    except KeyError:
        return 'no pair'
@program
async def main(orders):
    out = []
    for order in orders:
        for f in [split, pair]:
            try:
                out.append(f(order))
            except Exception as e:
                out.append('passed on')
        await sleep(0)
    return out
