# A keyword argument.
# refused: 10:14: `f` takes positional arguments only

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def f(x):
    return x

@program
async def main():
    return f(x=1)
