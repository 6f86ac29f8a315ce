# `str` of a float.
# refused: 8:16: a float becomes text only with a fixed number of decimals here, `f"{x:.2f}"`: `str(x)` and `{x}` would need its shortest digits, which the engine cannot write

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return str(2.5)
