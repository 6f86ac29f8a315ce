# Recursion and function values.
# expect: [120, 5]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def fact(n):
    return 1 if n <= 1 else n * fact(n - 1)
def twice(f, v):
    return f(f(v))

@program
async def main():
    apply = twice
    return [fact(5), apply(lambda v: v + 1, 3)]
