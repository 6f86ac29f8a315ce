# An attribute.
# refused: 9:12: attributes are not supported: read a member with `value["name"]`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    d = {}
    return d.x
