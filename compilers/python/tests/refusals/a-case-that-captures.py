# A case that captures.
# refused: 9:14: a `case` matches literal values only (`case 1 | 2:`, `case "a":`, `case None:`, `case _:`); test anything else with `if`/`elif`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    match 1:
        case [x]:
            pass
