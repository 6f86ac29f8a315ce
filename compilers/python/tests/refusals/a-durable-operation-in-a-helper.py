# A durable operation in a helper.
# refused: 6:12: `sleep` is a durable operation: it may only run in the entry function

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def f():
    return sleep(1)

@program
async def main():
    return 1
