# `with`.
# refused: 8:5: `with` statements are not supported

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    with x:
        pass
