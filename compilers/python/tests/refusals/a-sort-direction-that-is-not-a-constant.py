# A sort direction that is not a constant.
# refused: 9:32: `reverse=` takes `True` or `False`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    d = True
    return sorted([1], reverse=d)
