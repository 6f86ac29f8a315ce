# A comprehension reads its first list where it stands, before its own names exist.
# args: [[1, 2, 3]]

from norvane import program
@program
async def main(x):
    return [[x * 2 for x in x], [i for i in range(len(x))], [[j, x] for j, x in enumerate(x, 1)],
            sum(x for x in x), [x for x in [1] for x in [x, x + 1]]]
