# An unknown norvane name.
# refused: 5:1: no entry function: mark one `async def` with `@program` (imported with `from norvane import program`)
# refused: 5:29: `schedule` cannot be imported from `norvane` here; programs use effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

from norvane import effect, schedule
