# A default that is not a constant.
# refused: 5:9: a parameter's default must be a constant (a number, string, boolean or None)

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def f(x=[]):
    return x

@program
async def main():
    return 1
