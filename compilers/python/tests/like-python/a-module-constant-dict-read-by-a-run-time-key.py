# A module constant dict read by a key computed at run time.
# args: [{"sku": "zzz"}]

from norvane import program, sleep
UNIT_COST = {'pen': 2, 'ink': 5.5, 'pad': 3}
def cost(sku, qty):
    return UNIT_COST[sku] * qty
@program
async def main(order):
    out = []
    for sku in ['pen', 'pad']:
        out.append(cost(sku, 2))
    await sleep(0)
    out.append([UNIT_COST.get(order['sku'], -1), UNIT_COST.get('ink'), UNIT_COST.get(order['sku'])])
    await sleep(0)
    out.append([s in UNIT_COST for s in ['ink', 'x', 1]])
    await sleep(0)
    out.append(order['sku'] not in UNIT_COST)
    try:
        out.append(UNIT_COST[order['sku']])
    except KeyError:
        out.append('missing')
    return out
