# Round of nothing, made text.
# refused: 8:16: `round` takes at least 1 argument

from norvane import program

@program
async def main():
    return str(round())
