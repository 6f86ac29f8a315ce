# A statement at the top level.
# refused: 5:1: only imports, functions and constants may stand at the top level of a program

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
print('hi')

@program
async def main():
    return 1
