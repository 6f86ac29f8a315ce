# Too many arguments.
# refused: 10:12: `f` takes 1 to 2 arguments, 3 given

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def f(x, y=1):
    return x

@program
async def main():
    return f(1, 2, 3)
