# Else on a loop.
# refused: 8:5: `else` on a loop is not supported

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    for x in [1]:
        pass
    else:
        pass
