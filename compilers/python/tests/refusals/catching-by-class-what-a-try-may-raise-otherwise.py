# Catching by class what a try may raise otherwise.
# refused: 17:12: `except ValueError` is compiled only where all its `try` may raise is a `ValueError`: the engine's exceptions are their messages, with no class to tell apart, so it would also catch a failed effect from line 12; catch everything with `except Exception as e:`, or move that out of the `try`
# refused: 26:15: raise `ShareError` with one message, `raise ShareError("...")`: an exception is its message here

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
class ShareError(Exception):
    pass
def share(total):
    if total == 0:
        raise ShareError('nothing to share')
    return 100 / total

@program
async def main():
    try:
        x = await effect('k', lambda: 1)
    except ValueError:
        x = 2
    try:
        x = share(x)
    except (ShareError, ValueError) as e:
        x = str(e)
    try:
        x = [1][x]
    except LookupError:
        raise ShareError()
