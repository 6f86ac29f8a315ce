# A loop past the budget without a durable operation runs, with yields of its own.
# expect: 1000

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    n = 0
    while n < 1000:
        n += 1
    return n
