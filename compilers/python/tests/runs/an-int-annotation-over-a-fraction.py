# A number annotated an int that has a fraction fails to become text.
# args: [{"price": 2.5}]
# error: a number with a fraction becomes text here only with a fixed number of decimals, f"{x:.2f}"

from norvane import program
@program
async def main(order):
    price: int = order['price']
    return str(price)
