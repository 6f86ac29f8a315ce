# An `except` naming a class around an effect, rewritten as the refusal proposes.
# compiles

from dataclasses import dataclass
from norvane import effect, program
@program
async def main(a, xs):
    try:
        x = await effect('k', lambda: 1)
    except Exception as e:
        x = 0
    return x
