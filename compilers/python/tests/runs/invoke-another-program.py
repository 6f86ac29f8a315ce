# Invoke another program.
# invokes: {"child": "runs/child.py"}
# expect: [3, 30]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    return [await invoke('child'), await invoke('child', 10, 20)]
