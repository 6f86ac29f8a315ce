# A list the compiler can see is tested by its length.
# expect: [["empty", 1, 1], ["none"], "yes"]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    items = []
    log = []
    if not items:
        log.append('empty')
    fallback = items or ['none']
    items.append(1)
    while items and len(log) < 3:
        log.append(len(items) if items else 'never')
    return [log, fallback, 'yes' if not [] else 'no']
