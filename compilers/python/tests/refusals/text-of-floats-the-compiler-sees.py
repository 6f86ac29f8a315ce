# Text of floats the compiler sees.
# refused: 13:16: a float becomes text only with a fixed number of decimals here
# refused: 13:25: a float
# refused: 13:42: a float

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    x = 7 / 2
    y = 1
    y += 0.5
    return [f'{x}', str(round(y, 1)), f'{y * 2}']
