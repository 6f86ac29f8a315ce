# Range bounds are read once.
# expect: 3

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    n = 3
    count = 0
    for i in range(n):
        n = 10
        count += 1
    return count
