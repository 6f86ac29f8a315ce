# A function assigning a module constant.
# refused: 7:5: `LIMIT` is a module constant: functions read it but cannot assign it; give the changing value a name of its own

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
LIMIT = 3
def f():
    LIMIT = 4
    return LIMIT

@program
async def main():
    return 1
