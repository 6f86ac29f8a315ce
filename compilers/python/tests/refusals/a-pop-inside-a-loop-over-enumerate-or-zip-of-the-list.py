# A pop inside a loop over enumerate or zip of the list, which Python's loop reads as it shrinks.
# refused: 14:13: `xs` cannot be popped inside a loop over it; take the item with `xs[-1]` and build the rest as a new list, `xs = [x for i, x in enumerate(xs) if i != len(xs) - 1]`
# refused: 16:9: `xs` cannot be popped inside a loop over it; take the item with `xs[-1]` and build the rest as a new list, `xs = [x for i, x in enumerate(xs) if i != len(xs) - 1]`

from norvane import program

@program
async def main():
    xs = [1, 2, 3]
    out = []
    for i, x in enumerate(xs):
        out.append(x)
        if i == 0:
            xs.pop(0)
    for p in zip([0], xs):
        xs.pop()
    return out
