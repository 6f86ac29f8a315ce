# Falling off the end returns None.
# expect: null

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    x = 1
