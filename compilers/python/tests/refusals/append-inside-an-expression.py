# `append` inside an expression.
# refused: 9:12: `.append()` is not supported: `append` gives nothing back: call `items.append(x)` as a statement of its own

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    xs = []
    return xs.append(1)
