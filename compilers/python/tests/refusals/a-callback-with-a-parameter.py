# A callback with a parameter.
# refused: 8:30: effect `k`: its callback takes no parameters: it is evaluated once, when the program is compiled, with no input; write `lambda: value`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return await effect('k', lambda order: order)
