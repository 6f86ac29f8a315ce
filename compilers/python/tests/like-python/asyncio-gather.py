# Import asyncio with asyncio.gather, and from asyncio import gather.

import asyncio
from asyncio import gather as together
from norvane import effect, program
@program
async def main():
    a, b = await asyncio.gather(effect('a', lambda: 1), effect('b', lambda: 'two'))
    c = await together(effect('c', lambda: [3]))
    return [a, b, c]
