# A chained comparison reading a call twice.
# refused: 10:16: in a chained comparison the middle operands must be names, constants or their members: assign this one to a name first

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def f():
    return 2

@program
async def main():
    return 1 < f() < 3
