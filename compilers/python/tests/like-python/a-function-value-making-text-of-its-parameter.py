# A function in a variable that makes text of its annotated parameter.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def text(x: int):
    return str(x)

@program
async def main():
    f = text
    return [f(3), f(-12)]
