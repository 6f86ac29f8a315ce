# Round to digits by keyword, as by position.

from norvane import program

@program
async def main():
    return [round(2.675, ndigits=2), round(7, ndigits=None), round(2.5, ndigits=None),
            f'{round(1.005, ndigits=2):.2f}', str(round(2.5, ndigits=None)), f'{round(7, ndigits=1)}']
