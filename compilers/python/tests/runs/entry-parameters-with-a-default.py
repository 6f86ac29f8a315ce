# Entry parameters with a default.
# args: [{"price": 3}]
# expect: 6

from norvane import program
@program
async def main(order, qty=2):
    """Totals an order."""
    return order['price'] * qty
