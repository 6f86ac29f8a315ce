# `*args`.
# refused: 5:1: only positional parameters are supported (no `*args`, keyword-only parameters or `**kwargs`)

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def f(*xs):
    return xs

@program
async def main():
    return 1
