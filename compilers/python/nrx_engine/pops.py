"""`xs.pop()` and `xs.pop(i)`.

The engine cannot shorten a list: a pop takes the item and binds the name
anew to a list of the others. That is Python's pop only where nothing else
holds the list, so it is compiled for a list that the function builds itself
(a literal or a comprehension) and never hands on while it may still pop:
read by index, counted, walked, searched, copied, appended to, sorted in
place, returned. A pop stands alone, or gives the value of an assignment or
a `return`.
"""

import ast

from nrx_engine import expressions, helpers, kinds, library, messages, scopes, text
from nrx_engine.refusals import Refusal


def is_pop(state, node):
    """Whether `node` is a call `xs.pop(...)` of the list method."""
    return (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
            and node.func.attr == "pop" and "pop" not in state.methods
            and not scopes.is_module(state, node.func.value))


def lower_pop(state, call, then):
    """The statements of a pop whose item `then(item)` uses: the item read
    first (an empty list, or an index out of range, raises IndexError), then
    the name bound to the other items."""
    if call.keywords or len(call.args) > 1 or any(isinstance(a, ast.Starred) for a in call.args):
        raise Refusal(call, messages.POP_ARGUMENTS)
    target = call.func.value
    check_kept(state, call, target)
    def name():
        return expressions.expr(state, target)

    item = state.new_binding()
    if not call.args:
        out = [{"k": "declare", "binding": item, "init": helpers.index(name(), helpers.num(-1))},
               {"k": "assign", "target": name(),
                "value": text.backend_helper("slice", name(), {"k": "null"}, helpers.num(-1))}]
    else:
        index = state.new_binding()
        out = [{"k": "declare", "binding": index, "init": expressions.expr(state, call.args[0])},
               {"k": "declare", "binding": item,
                "init": helpers.index(name(), helpers.read(index))},
               {"k": "assign", "target": name(),
                "value": {"k": "call", "function": state.helper("without", state.span(call)),
                          "args": [name(), helpers.read(index)]}}]
    return out + then(helpers.read(item))


def check_kept(state, call, target):
    """Refuses a pop of anything but a list the function builds and keeps."""
    if not isinstance(target, ast.Name):
        raise Refusal(call, messages.pop_unnamed(messages.pop_way_out("xs")))
    name = target.id
    way_out = messages.pop_way_out(name)
    owner = state.scope.owner(name)
    if owner is not state.scope or kinds.shape(state, target) != "list":
        raise Refusal(call, messages.pop_not_built(name, way_out))
    parents = {}
    for node in ast.walk(owner.node):
        for child in ast.iter_child_nodes(node):
            parents[child] = node
    pops = [node for node in ast.walk(owner.node) if is_pop(state, node)
            and isinstance(node.func.value, ast.Name) and node.func.value.id == name]
    for node in ast.walk(owner.node):
        if isinstance(node, ast.Name) and node.id == name and isinstance(node.ctx, ast.Load) \
                and not kept_use(state, node, parents) \
                and not all(popped_before(pop, node, parents) for pop in pops):
            raise Refusal(call, messages.pop_handed_on(name, node.lineno, way_out))
    loop = parents.get(call)
    while loop is not None and loop is not owner.node:
        if isinstance(loop, (ast.For, ast.comprehension)) and walks(state, loop.iter, name):
            raise Refusal(call, messages.pop_in_loop(name, way_out))
        loop = parents.get(loop)


def walks(state, iterable, name):
    """Whether a loop over `iterable` reads the list `name` while it runs, as
    Python's iterators over a list do: the list itself, or `enumerate` or `zip`
    of it, or a generator over it. A pop there would shorten the list the loop
    still reads, where here the loop would go on over the old one."""
    if isinstance(iterable, ast.Name):
        return iterable.id == name
    if isinstance(iterable, ast.GeneratorExp):
        return walks(state, iterable.generators[0].iter, name)
    try:
        function = scopes.called_builtin(state, iterable)
    except Refusal:
        return False  # refused where the loop is lowered
    return function is not None and function.gives == "iterator" \
        and any(walks(state, arg, name) for arg in iterable.args)


def popped_before(pop, use, parents):
    """Whether the pop `pop` runs only before the use `use`: it ends before
    it, and no loop holds both."""
    if (pop.end_lineno, pop.end_col_offset) > (use.lineno, use.col_offset):
        return False
    loops = set()
    at = parents.get(pop)
    while at is not None:
        if isinstance(at, (ast.For, ast.While, ast.comprehension)):
            loops.add(at)
        at = parents.get(at)
    at = parents.get(use)
    while at is not None:
        if at in loops:
            return False
        at = parents.get(at)
    return True


def kept_use(state, node, parents):
    """Whether a read of the list's name keeps the list to the function."""
    parent = parents.get(node)
    if isinstance(parent, ast.Subscript) and parent.value is node:
        return True
    if isinstance(parent, ast.Attribute) and parent.value is node:
        method = library.method(parent.attr)
        return method is not None and method.in_place
    if isinstance(parent, ast.Call) and node in parent.args and isinstance(parent.func, ast.Name):
        return (library.reads(parent.func.id, "list")
                and scopes.module_name(state, parent.func) is None)
    if isinstance(parent, (ast.Compare, ast.For, ast.comprehension)):
        return True
    if isinstance(parent, (ast.If, ast.While, ast.IfExp)) and parent.test is node:
        return True  # tested for its truth
    if isinstance(parent, ast.UnaryOp) and isinstance(parent.op, ast.Not):
        return True
    # Returned: the function pops nothing after.
    while parent is not None and not isinstance(parent, (ast.stmt, ast.Lambda)):
        parent = parents.get(parent)
    return isinstance(parent, ast.Return)
