# No entry.
# refused: 4:1: no entry function: mark one `async def` with `@program` (imported with `from norvane import program`)

def f():
    return 1
