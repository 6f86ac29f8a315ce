# Columns count characters.
# refused: 8:22: attributes are not supported: read a member with `value["name"]`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    s = 'é€'; return s.x
