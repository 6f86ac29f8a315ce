# List.pop: the last item, an item by index, an empty list raising IndexError.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    stack = [1, 2, 3]
    top = stack.pop()
    stack.pop(0)
    out = [top, list(stack)]
    queue = [x * 10 for x in [1, 2, 3, 4]]
    item = queue.pop(-3)
    out.append(item)
    while queue:
        item = queue.pop()
        out.append(item)
    try:
        queue.pop()
    except IndexError:
        out.append('empty')
    return out
