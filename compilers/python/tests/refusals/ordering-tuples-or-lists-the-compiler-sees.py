# Ordering tuples or lists the compiler sees.
# refused: 11:9: `<` and `>` compare numbers only here, not lists or tuples: compare the items with a chain of comparisons (`a[0] < b[0] or (a[0] == b[0] and a[1] < b[1])`)
# refused: 12:12: `<` and `>`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
PAIR = (1, 2)

@program
async def main():
    a = [1, 2]
    x = (1, 2) < (1, 3)
    return a >= PAIR
