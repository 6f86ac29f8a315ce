# A class that is not a dataclass.
# refused: 5:1: only `@dataclass` classes are supported (imported with `from dataclasses import dataclass`): their instances are dicts

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
class A:
    pass

@program
async def main():
    return 1
