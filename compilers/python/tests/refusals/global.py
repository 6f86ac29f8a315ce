# `global`.
# refused: 8:5: `global` declarations are not supported

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    global x
    x = 1
