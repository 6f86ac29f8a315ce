# An integer a double cannot hold.
# refused: 8:12: this integer cannot be held exactly: numbers are doubles, exact up to 2**53

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 9007199254740993
