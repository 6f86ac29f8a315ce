# `.call()` of a dict.
# refused: 9:12: method calls are not supported: `.call()` is not one programs have here (lists have `append`, `extend`, `pop` and `sort`, dicts `get`, `keys`, `values` and `items`, dataclasses their own methods)

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    d = {}
    return d.call()
