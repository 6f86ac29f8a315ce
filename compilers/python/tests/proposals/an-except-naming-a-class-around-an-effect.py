# An `except` naming a class around an effect: the refusal proposes what the rewrite writes.
# refused: 10:12: `except Exception as e:`

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    try:
        x = await effect('k', lambda: 1)
    except ValueError:
        x = 0
    return x
