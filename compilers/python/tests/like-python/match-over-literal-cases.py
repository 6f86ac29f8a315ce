# Match over literal cases.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def kind(x):
    match x:
        case 1 | 2:
            return 'small'
        case 3 if x > 2:
            return 'three'
        case 'a':
            return 'letter'
        case None:
            return 'none'
        case True:
            return 'yes'
        case _:
            return 'other'

@program
async def main():
    return [kind(1), kind(2), kind(3), kind('a'), kind(None), kind(True), kind(9)]
