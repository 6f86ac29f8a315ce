# An undefined name.
# refused: 8:12: `shout` is not defined (programs see their own names, the names they import, and of Python's built-ins abs, all, any, enumerate, int, len, list, max, min, range, round, sorted, str, sum, zip and the exceptions)

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return shout('x')
