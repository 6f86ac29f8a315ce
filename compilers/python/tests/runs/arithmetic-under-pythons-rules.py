# Arithmetic under Python's rules.
# expect: [3, -4, -2, 1024, 3.5, 2, -3, "ab"]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return [7 // 2, -7 // 2, 7 % -3, 2 ** 10, 7 / 2, 1 + True, -(3), 'a' + 'b']
