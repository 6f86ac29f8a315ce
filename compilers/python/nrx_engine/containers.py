"""Lists and dicts: `append`, `in`, the built-ins over lists (`len`, `sum`,
`min`/`max`, `any`/`all`, `sorted`, `list`, `enumerate`, `zip`), the dict
and list methods, and comprehensions.

`in`, `sum`, `min`/`max`, `sorted`, `.sort()` and `list` are the back end's
list helpers, given what Python adds to them (the text `min` raises for an
empty list, the order a key makes); the others are hidden functions of the
program (`helpers`), made at their first use; a comprehension is a hidden
function too.
"""

import ast

from nrx_engine import (calls, equality, expressions, helpers, kinds, messages, scopes, statements,
                        text)
from nrx_engine.refusals import Refusal, operator_text


def call_helper(state, node, name, args, *options):
    return {"k": "call", "function": state.helper(name, state.span(node), *options),
            "args": args}


def lower_append(state, node, target, args):
    """`xs.append(x)`, a statement of its own."""
    calls.plain_arguments(node, 1, 1, "`append`")
    return [{"k": "push", "array": expressions.expr(state, target),
             "value": expressions.expr(state, node.args[0])}]


def lower_membership(state, node, left, op, right):
    """`x in xs` over a list: an item equal to x. `"key" in d` over
    anything else: whether the dict has the member; no member the program
    can write reads as undefined, so an absent one is told by that. `key in
    D` of a module constant dict whose keys are known: a search over them."""
    if kinds.is_text(state, right):
        raise Refusal(node, messages.IN_TEXT)
    is_key = isinstance(left, ast.Constant) and isinstance(left.value, str)
    keys = kinds.constant_keys(state, right)
    if keys is not None and not is_key:
        found = search(state, node, right, left, keys, False)
        return {"k": "binary", "op": "not_same" if isinstance(op, ast.In) else "same",
                "left": found, "right": {"k": "undefined"}, "span": state.span(node)}
    if kinds.shape(state, right) == "dict" and not is_key:
        raise Refusal(node, messages.RUN_TIME_KEY)
    if kinds.shape(state, right) == "list" or kinds.is_list_value(state, right) or not is_key:
        decided = equality.decide_membership(state, node, left, right, operator_text(op))
        found = text.backend_helper("contains", expressions.expr(state, right),
                                    expressions.expr(state, left))
        if decided == "unequal":
            found = {"k": "logical", "op": "and", "left": found, "right": {"k": "bool", "v": False}}
        if isinstance(op, ast.NotIn):
            found = {"k": "unary", "op": "not", "operand": found}
        return found
    return {"k": "binary", "op": "not_same" if isinstance(op, ast.In) else "same",
            "left": {"k": "member", "object": expressions.expr(state, right), "key": left.value},
            "right": {"k": "undefined"}, "span": state.span(node)}


def sequence(state, node):
    """The list an iterable gives: a generator expression is built as a
    list comprehension."""
    if isinstance(node, ast.GeneratorExp):
        return expressions.guarded(state, node,
                                   lambda state, node: lower_comprehension(state, node, "list"))
    return expressions.expr(state, node)


def lower_extend(state, node, target, args):
    """`xs.extend(ys)`, a statement of its own: `xs` read first, then the
    items `ys` has when it is called, appended one by one (`xs.extend(xs)`
    doubles the list, as in Python)."""
    more, = args
    if kinds.is_text(state, more):
        raise Refusal(node, messages.EXTEND_TEXT)
    if kinds.shape(state, more) == "dict":
        raise Refusal(node, messages.EXTEND_DICT)
    extended, item = state.new_binding(), state.new_binding()
    receiver = expressions.expr(state, target)
    items = expressions.expr(state, more)
    if not (isinstance(more, (ast.List, ast.Tuple, ast.ListComp)) or is_fresh(state, more)):
        items = helpers.copy(items)  # what it holds now: the loop below may add to it
    return [{"k": "declare", "binding": extended, "init": receiver},
            {"k": "for_each", "binding": item, "declare": True, "iterable": items,
             "body": [{"k": "push", "array": helpers.read(extended),
                       "value": helpers.read(item)}]}]


def lower_len(state, node, args):
    counted, = args
    if kinds.is_text(state, counted):
        raise Refusal(node, messages.LEN_TEXT)
    if kinds.shape(state, counted) == "dict":
        raise Refusal(node, messages.LEN_DICT)
    return {"k": "length", "value": expressions.expr(state, counted)}


def lower_sum(state, node, args):
    xs, start = args
    start = expressions.expr(state, start) if start is not None else helpers.num(0)
    return text.backend_helper("sum", sequence(state, xs), start)


def lower_min(state, node, args, name="min"):
    """Over one list, or over two or more arguments; with an optional `key`."""
    key = None
    for keyword in node.keywords:
        if keyword.arg != "key":
            raise Refusal(keyword, messages.key_keyword(name))
        key = keyword.value
    if not node.args:
        raise Refusal(node, messages.extreme_arguments(name))
    for arg in node.args:
        if isinstance(arg, ast.Starred):
            raise Refusal(arg, messages.STARRED)
        refuse_text(state, arg, messages.extreme_text(name))
    refuse_text_key(state, key)
    if len(node.args) == 2 and key is None:
        # Two values: the back end's helper, with no list built and walked.
        return text.backend_helper(name, *(expressions.expr(state, arg) for arg in node.args))
    values = (sequence(state, node.args[0]) if len(node.args) == 1 else
              {"k": "array", "elements": [expressions.expr(state, arg) for arg in node.args]})
    return call_helper(state, node, "extreme", [values, sort_key(state, key)], name,
                       tuple_less(state, node, key))


def lower_max(state, node, args):
    return lower_min(state, node, args, "max")


def lower_any(state, node, args, name="any"):
    xs, = args
    if isinstance(xs, ast.GeneratorExp):
        # Stops at the first item that decides, as Python does.
        return lower_comprehension(state, xs, name)
    return call_helper(state, node, "truth", [sequence(state, xs)], name,
                       state.helper("truthy", state.span(node)))


def lower_all(state, node, args):
    return lower_any(state, node, args, "all")


def lower_sorted(state, node, args):
    xs, key, reverse = args
    refuse_text(state, xs, messages.SORT_TEXT)
    refuse_text_key(state, key)
    # A comprehension's list is new already.
    return sort_by(state, node, sequence(state, xs), key, sort_reverse(reverse),
                   "new" if isinstance(xs, (ast.GeneratorExp, ast.ListComp)) else "copy")


def lower_list_call(state, node, args):
    """`list(xs)`: a copy, or the new list a list built-in gives already."""
    xs, = args
    if xs is None:
        return {"k": "array", "elements": []}
    if isinstance(xs, (ast.GeneratorExp, ast.ListComp)) or is_fresh(state, xs):
        return sequence(state, xs)  # a new list already
    return helpers.copy(sequence(state, xs))


def is_fresh(state, node):
    """Whether `node` calls a built-in whose list `list(...)` need not copy."""
    function = scopes.called_builtin(state, node)
    return function is not None and function.fresh


def lower_enumerate(state, node, args):
    xs, start = args
    start = expressions.expr(state, start) if start is not None else helpers.num(0)
    return call_helper(state, node, "enumerate", [sequence(state, xs), start])


def lower_zip(state, node, args):
    return call_helper(state, node, "zip", [sequence(state, arg) for arg in args], len(args))


def lower_get(state, node, target, args):
    """`d.get("key"[, default])`, or by a key computed at run time of a
    module constant dict whose keys are known; None (refused by the caller)
    for another key."""
    name = node.args[0]
    keys = kinds.constant_keys(state, target)
    if not (isinstance(name, ast.Constant) and isinstance(name.value, str)) and keys is None:
        return None
    default = expressions.expr(state, node.args[1]) if len(node.args) == 2 else {"k": "null"}
    if isinstance(name, ast.Constant) and isinstance(name.value, str):
        member = {"k": "member", "object": expressions.expr(state, target), "key": name.value,
                  "span": state.span(node)}
    else:
        member = search(state, node, target, name, keys, False)
    return call_helper(state, node, "get", [member, default])


def search(state, node, target, key, keys, required):
    """`target[key]` of a module constant dict whose keys are `keys`."""
    return call_helper(state, node, "search",
                       [expressions.expr(state, target), expressions.expr(state, key)],
                       tuple(keys), required)


def lower_sort(state, node, target, args):
    """`xs.sort(key=..., reverse=...)`, in place."""
    _, key, reverse = args
    refuse_text(state, target, messages.SORT_TEXT)
    refuse_text_key(state, key)
    return sort_by(state, node, expressions.expr(state, target), key, sort_reverse(reverse))


def sort_by(state, node, items, key, reverse, mode="in place"):
    """The back end's sort of `items` by Python's `key=` and `reverse=`
    (`helpers.Builder.sort` for `mode`)."""
    less = tuple_less(state, node, key)
    if key is not None:
        # The back end measures one call of its sort's order, which calls the
        # key, past the budget here, and refuses it.
        return call_helper(state, node, "keyed_sort" if mode == "in place" else "keyed_sorted",
                           [items, sort_key(state, key)], True, reverse, less)
    return call_helper(state, node, "sort", [items, sort_key(state, key)], key is not None,
                       reverse, less, mode)


def lower_keys(state, node, target, args, part="keys"):
    """`.keys()`, `.values()` and `.items()` of a dict whose keys are
    known: the list is built of its members, read once each; None (refused
    by the caller) for any other dict."""
    literal = known_dict(state, target)
    if literal is None:
        return None
    keys = [key.value for key in literal.keys]
    if part == "keys":
        return {"k": "array", "elements": [{"k": "string", "v": key} for key in keys]}
    source = expressions.expr(state, target)
    if source["k"] != "binding":
        # A literal's own values, as it is built.
        values = [expressions.expr(state, value) for value in literal.values]
    else:
        values = [{"k": "member", "object": source, "key": key} for key in keys]
    if part == "values":
        return {"k": "array", "elements": values}
    return {"k": "array", "elements": [
        {"k": "array", "elements": [{"k": "string", "v": key}, value]}
        for key, value in zip(keys, values)]}


def lower_values(state, node, target, args):
    return lower_keys(state, node, target, args, "values")


def lower_items(state, node, target, args):
    return lower_keys(state, node, target, args, "items")


def known_dict(state, node):
    """The dict literal whose keys `node` surely has: a literal, or the
    name of a module constant holding one; else None."""
    node = scopes.literal_of(state, node)
    if isinstance(node, ast.Dict) and all(isinstance(key, ast.Constant)
                                          and isinstance(key.value, str) for key in node.keys):
        return node
    return None


def sort_key(state, node):
    """The `key=` of a sort, `min` or `max`: None when not given."""
    return expressions.expr(state, node) if node is not None else {"k": "null"}


def tuple_less(state, node, key):
    """The function comparing keys when `key` gives tuples (a `lambda` of
    one, or a function returning only tuples), else None: numbers compare
    with `<`."""
    if key is None:
        return None
    if isinstance(key, ast.Lambda):
        body = key.body
        tuples = isinstance(body, (ast.Tuple, ast.List))
    else:
        found = scopes.module_name(state, key)
        if found is None or found[0] != "function":
            return None
        returns = kinds.returned_values(state.functions[found[1]][1])
        tuples = bool(returns) and all(isinstance(value, (ast.Tuple, ast.List)) for value in returns)
    return state.helper("less", state.span(node)) if tuples else None


def sort_reverse(node):
    """The `reverse=` of a sort: a constant, which picks the sort's code."""
    if node is None:
        return False
    if not (isinstance(node, ast.Constant) and isinstance(node.value, bool)):
        raise Refusal(node, messages.REVERSE_FLAG)
    return node.value


def refuse_text(state, node, message):
    """Refuses a string, or a list holding one, where only numbers compare."""
    items = node.elts if isinstance(node, (ast.List, ast.Tuple)) else [node]
    for item in items:
        if kinds.is_text(state, item):
            raise Refusal(item, message)
    if not isinstance(node, (ast.List, ast.Tuple)) and kinds.holds_text(state, node):
        raise Refusal(node, message)


def refuse_text_key(state, key):
    """Refuses a `key=` lambda whose key is a string, or a tuple holding one."""
    if not isinstance(key, ast.Lambda):
        return
    inner = scopes.Scope(key, state.scope)
    inner.locals = dict.fromkeys((arg.arg for arg in key.args.args), -1)
    with state.reading_in(inner):
        parts = key.body.elts if isinstance(key.body, (ast.Tuple, ast.List)) else [key.body]
        for part in parts:
            if kinds.is_text(state, part):
                raise Refusal(part, messages.SORT_TEXT)


def lower_comprehension(state, node, kind):
    """A comprehension as a nested function called at once, as Python
    runs it: its names are its own. `kind` is "list", or "any"/"all" for
    a generator that stops at the first item that decides."""
    outer = state.scope
    inner = scopes.Scope(node, outer)
    declares = declare_targets(state, inner, node.generators)
    out = state.new_binding()
    # What the first `for` clause reads, Python reads in the function around,
    # before the comprehension's own names exist (`[x * 2 for x in x]`): it
    # is lowered there and handed over as an argument.
    given = {}

    def header(lower, part):
        with state.reading_in(outer):
            value = lower(state, part)
        binding = state.new_binding()
        given[binding] = value
        return helpers.read(binding)

    with state.entering(inner):
        body, result = comprehension_item(state, node, kind, out)
        loops = comprehension_loops(state, node, body, header)
    body = declares + ([{"k": "declare", "binding": out, "init": {"k": "array", "elements": []}}]
                       if kind == "list" else []) + loops + [{"k": "return", "value": result}]
    return hoisted_call(state, node, body, given)


def declare_targets(state, inner, generators):
    """The declarations of the names the `for` clauses bind, in `inner`."""
    declares = []
    for generator in generators:
        if generator.is_async:
            raise Refusal(generator, messages.ASYNC_COMPREHENSION)
        targets = generator.target.elts if isinstance(generator.target, (ast.Tuple, ast.List)) \
            else [generator.target]
        for target in targets:
            if not isinstance(target, ast.Name):
                raise Refusal(target, messages.COMPREHENSION_UNPACK)
            if target.id not in inner.locals:
                inner.locals[target.id] = state.new_binding()
                declares.append({"k": "declare", "binding": inner.locals[target.id]})
    return declares


def comprehension_item(state, node, kind, out):
    """What the innermost loop does with each item, and the value the
    comprehension gives."""
    if kind == "list":
        push = {"k": "push", "array": helpers.read(out),
                "value": expressions.expr(state, node.elt)}
        return [push], helpers.read(out)
    truth = expressions.test(state, node.elt)
    if kind == "all":
        truth = {"k": "unary", "op": "not", "operand": truth}
    decided = {"k": "if", "test": truth,
               "then": [{"k": "return", "value": {"k": "bool", "v": kind == "any"}}]}
    return [decided], {"k": "bool", "v": kind == "all"}


def comprehension_loops(state, node, inner, header):
    """The `for` and `if` clauses around `inner`, the first clause outermost;
    `header` lowers what the first one reads."""
    for at in reversed(range(len(node.generators))):
        generator = node.generators[at]
        for condition in reversed(generator.ifs):
            inner = [{"k": "if", "test": expressions.test(state, condition), "then": inner,
                      "span": state.span(condition)}]
        inner = [statements.lower_loop(state, generator.target, generator.iter,
                                       lambda inner=inner: inner, header if at == 0 else None)]
    return inner


def hoisted_call(state, node, body, given=None):
    """A call of a hidden top-level function of `body`, given the values it
    reads from the functions around it: it only reads them, and runs at
    once. `given` maps bindings `body` reads to the IR of the values the
    call passes them, evaluated by the caller first, in order. A call of it
    costs its own instructions, where a closure's call would be counted at
    the cost of the program's dearest closure."""
    given = given or {}
    declared, used = set(), set()
    bindings_of(body, declared, used)
    outer = sorted(used - declared - set(given))
    renamed = {binding: state.new_binding() for binding in outer}
    rename(body, renamed)
    params = list(given) + [renamed[b] for b in outer]
    fid = state.hidden({"name": "comprehension", "params": [{"binding": b} for b in params],
                        "body": body, "span": state.span(node)})
    return {"k": "call", "function": fid,
            "args": list(given.values()) + [helpers.read(b) for b in outer]}


def bindings_of(node, declared, used):
    """Adds to `declared` the bindings the IR `node` declares, and to `used`
    those it reads or assigns."""
    if isinstance(node, list):
        for item in node:
            bindings_of(item, declared, used)
        return
    if not isinstance(node, dict):
        return
    binding = node.get("binding")
    if isinstance(binding, int):
        if node.get("k") == "binding" or (node.get("k") == "for_each" and not node["declare"]):
            used.add(binding)
        else:
            declared.add(binding)
    for key, value in node.items():
        if isinstance(value, (list, dict)):
            bindings_of(value, declared, used)


def rename(node, renamed):
    """Replaces, in place, the bindings of the IR `node` that `renamed` maps."""
    if isinstance(node, list):
        for item in node:
            rename(item, renamed)
        return
    if not isinstance(node, dict):
        return
    if node.get("binding") in renamed and (node.get("k") in ("binding", "for_each")):
        node["binding"] = renamed[node["binding"]]
    for value in node.values():
        if isinstance(value, (list, dict)):
            rename(value, renamed)


def lower_list_comprehension(state, node):
    return lower_comprehension(state, node, "list")


def lower_generator_expression(state, node):
    raise Refusal(node, messages.GENERATOR)


def lower_dict_comprehension(state, node):
    raise Refusal(node, messages.DICT_COMPREHENSION)


def lower_pop_value(state, node, target, args):
    """A pop inside an expression: a statement of its own is what it compiles to."""
    raise Refusal(node, messages.POP_ALONE)
