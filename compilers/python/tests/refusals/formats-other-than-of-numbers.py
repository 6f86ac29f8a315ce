# Formats other than of numbers.
# refused: 23:16: the format specs here are of numbers: fill, alignment, sign, width, `,` or `_`, and the types `f`, `%` and `d` (`{x:.2f}`, `{x:,.2f}`, `{x:.1%}`, `{n:05d}`, `{x:>10.2f}`); return the number and format it where the result is read
# refused: 23:26: the format specs here are of numbers: fill, alignment, sign, width, `,` or `_`, and the types `f`, `%` and `d` (`{x:.2f}`, `{x:,.2f}`, `{x:.1%}`, `{n:05d}`, `{x:>10.2f}`); return the number and format it where the result is read
# refused: 23:37: the format specs here are of numbers: fill, alignment, sign, width, `,` or `_`, and the types `f`, `%` and `d` (`{x:.2f}`, `{x:,.2f}`, `{x:.1%}`, `{n:05d}`, `{x:>10.2f}`); return the number and format it where the result is read
# refused: 23:51: a format spec here formats a number: text cannot be padded here (the engine cannot count a string's characters), and a Python effect cannot do it for the program, since its callback cannot see the program's values (it gives the value it gave when compiled): shape the text before it is sent as input, or write this program in TypeScript or Rust, whose effects receive their inputs
# refused: 23:65: this is a float: an integer format takes an int; give it decimals, `{x:.0f}`
# refused: 23:75: an integer takes no precision: `{n:d}`, or `{n:.2f}` for decimals
# refused: 23:87: this is a float: an integer format takes an int; give it decimals, `{x:>8.0f}`
# refused: 23:98: the compiler cannot see whether `d` is text or a number: text cannot be padded here (the engine cannot count a string's characters), so pad text before it is sent as input; for a number give the type, `{d:,d}` for an int or `{d:,.2f}`
# refused: 23:108: zero padding with a thousands separator is not supported: Python groups the zeros too; pad with spaces, `{x:>12,.2f}`
# refused: 23:120: a format spec here formats a number, not the text `!s` makes of it
# refused: 23:136: an integer takes no precision: `{x:d}`, or `{x:.2f}` for decimals

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
order = {'n': 1}

@program
async def main():
    n = 1
    x = 2.5
    name = 'a'
    d = order['n']
    return [f'{x:e}', f'{n:#x}', f'{x:.{n}f}', f'{name:>5}', f'{x:d}', f'{n:.2d}', f'{x:>8}', f'{d:,}', f'{n:08,}', f'{name!s:>4}', f'{x:.2}']
