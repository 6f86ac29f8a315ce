# A slice.
# refused: 8:19: slices are not supported

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return [1, 2][1:]
