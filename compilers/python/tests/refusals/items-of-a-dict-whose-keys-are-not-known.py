# `.items()` of a dict whose keys are not known.
# refused: 9:12: `.items()` is not supported: the engine cannot list a dict's keys: `.items()` works on a dict whose keys the compiler knows (a module constant or a dict literal); else keep the keys in a list of their own

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    d = {'a': 1}
    return d.items()
