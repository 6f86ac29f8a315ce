# Awaiting something else.
# refused: 10:12: only the durable operations imported from `norvane` can be awaited

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def helper():
    return 1

@program
async def main():
    return await helper()
