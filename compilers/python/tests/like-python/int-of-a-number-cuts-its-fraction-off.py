# Int() of a number cuts its fraction off.
# args: [{"n": 19.5}]

from norvane import program
@program
async def main(a):
    return [int(2.7), int(-2.7), int(a['n']), int(True), int(7 / 2), f'{int(a["n"])}']
