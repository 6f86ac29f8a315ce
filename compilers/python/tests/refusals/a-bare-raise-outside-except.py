# A bare raise outside except.
# refused: 8:5: a bare `raise` may only stand in an `except` block

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    raise
