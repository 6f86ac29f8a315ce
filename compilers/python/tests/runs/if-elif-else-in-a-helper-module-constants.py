# If/elif/else in a helper, module constants.
# expect: ["negative", "zero", "big", 10]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
LIMIT = 10
def classify(n):
    if n < 0:
        return 'negative'
    elif n == 0:
        return 'zero'
    elif n > LIMIT:
        return 'big'
    else:
        return 'small'

@program
async def main():
    return [classify(-2), classify(0), classify(LIMIT + 1), LIMIT]
