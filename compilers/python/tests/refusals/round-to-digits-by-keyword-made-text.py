# Round to digits by keyword keeps a float a float, whose text is refused as by position.
# refused: 9:17: a float becomes text only with a fixed number of decimals here, `f"{x:.2f}"`: `str(x)` and `{x}` would need its shortest digits, which the engine cannot write
# refused: 9:46: a float becomes text only with a fixed number of decimals here, `f"{x:.2f}"`: `str(x)` and `{x}` would need its shortest digits, which the engine cannot write

from norvane import program

@program
async def main():
    return [str(round(2.675, ndigits=2)), f'{round(2.675, ndigits=2)}']
