# A callback that raises.
# refused: 8:30: effect `boom`: its callback raised ZeroDivisionError: division by zero

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    x = await effect('boom', lambda: 1 / 0)
    return x
