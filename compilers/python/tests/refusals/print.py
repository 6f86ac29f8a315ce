# `print`.
# refused: 8:5: `print` is not available in programs: a program has nowhere to print; return the value, or pass it to an effect as its input

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    print('x')
