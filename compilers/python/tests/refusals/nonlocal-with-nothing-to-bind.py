# `nonlocal` with nothing to bind.
# refused: 5:1: no enclosing function binds the nonlocal `y`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def f():
    nonlocal y

@program
async def main():
    return 1
