# A module constant dict read by a key it lacks raises KeyError.
# args: [{"sku": "ink"}]
# error: KeyError

from norvane import program
COST = {'pen': 2}
@program
async def main(order):
    return COST[order['sku']]
