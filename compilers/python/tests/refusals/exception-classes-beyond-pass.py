# Exception classes beyond `pass`, named in except, read as objects.
# refused: 8:5: an exception class holds only `pass` or a docstring: an exception is its message here, `raise XError("...")`
# refused: 16:12: `except` names exception classes: Python's, or one the program defines (`class XError(Exception): pass`)
# refused: 21:16: an exception is its message here: write `str(e)`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
class Bad(Exception):
    code = 3
def helper():
    return 1

@program
async def main():
    try:
        pass
    except helper:
        pass
    try:
        raise ValueError('v')
    except ValueError as e:
        return e.args
