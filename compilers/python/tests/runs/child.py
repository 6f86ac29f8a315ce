# The program invoke-another-program.py invokes as `child`.
# expect: 3
# args: [10, 20]
# expect: 30

from norvane import program
@program
async def main(a=1, b=2):
    return a + b
