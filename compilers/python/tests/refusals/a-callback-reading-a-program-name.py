# A callback reading a program name.
# refused: 9:30: effect `k`: its callback raised NameError: name 'LIMIT' is not defined; a callback sees neither the program's names nor Python's built-ins

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
LIMIT = 3

@program
async def main():
    return await effect('k', lambda: LIMIT)
