# Closures share variables: nonlocal, lambdas, late binding.
# expect: [6, 20, 20, "ok"]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    count = 0
    def bump(by=1):
        nonlocal count
        count += by
        return count
    bump()
    bump(5)
    fs = []
    for i in range(3):
        fs.append(lambda: i * 10)
    def outer():
        x = 'o'
        def inner():
            return x + count_text()
        return inner
    count_text = lambda: 'k'
    return [count, fs[0](), fs[2](), outer()()]
