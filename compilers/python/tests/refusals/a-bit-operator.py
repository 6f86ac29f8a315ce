# A bit operator.
# refused: 8:12: the operator `|` is not supported

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return 1 | 2
