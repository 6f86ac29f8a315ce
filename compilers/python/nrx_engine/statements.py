"""Statements: assignments, `if`, loops, `match`, `return`, `raise`, `try`
and nested `def`s, each lowered by the function named after it."""

import ast

from nrx_engine import (calls, containers, expressions, helpers, kinds, messages, pops, raises,
                        scopes, text)
from nrx_engine.refusals import Refusal, operator_text, refuse_construct
from nrx_engine.syntax import BINARY, constant_value


def block(state, statements):
    """The IR of a block; a refused statement is noted and left out."""
    out = []
    for statement in statements:
        try:
            out.extend(lower_statement(state, statement))
        except Refusal as refusal:
            state.refuse(refusal)
    return out


def lower_statement(state, node):
    """The IR statements of one statement (none for `pass` and docstrings)."""
    state.check_depth(node)
    lower = STATEMENTS.get(type(node))
    if lower is None:
        raise refuse_construct(node)
    lowered = lower(state, node)
    for item in lowered:
        item.setdefault("span", state.span(node))
    return lowered


def lower_nothing(state, node):
    """`pass`, and `nonlocal`, which `scopes` reads before the body."""
    return []


def lower_expression_statement(state, node):
    value = node.value
    if isinstance(value, ast.Constant):
        return []  # a docstring or `...`
    method = calls.statement_method(state, value)
    if method is not None:
        return calls.lower_statement_method(state, value, method)
    if pops.is_pop(state, value):
        return pops.lower_pop(state, value, lambda item: [])
    return [{"k": "expr", "value": expressions.expr(state, value)}]


def lower_assign(state, node):
    if len(node.targets) != 1:
        raise Refusal(node, messages.ONE_TARGET)
    if isinstance(node.targets[0], (ast.Tuple, ast.List)):
        return lower_unpack(state, node.targets[0], node.value)
    if pops.is_pop(state, node.value):
        return pops.lower_pop(state, node.value, lambda item: [
            {"k": "assign", "target": assign_target(state, node.targets[0]), "value": item}])
    return [{"k": "assign", "target": assign_target(state, node.targets[0]),
             "value": expressions.expr(state, node.value)}]


def lower_unpack(state, target, value):
    """`a, b = f()`: the value is built first, then each target takes its
    item, as Python does; a list of another length raises Python's
    ValueError."""
    count = len(target.elts)
    for name in target.elts:
        if isinstance(name, (ast.Starred, ast.Tuple, ast.List)):
            raise Refusal(name, messages.UNPACK_NAMES)
    literal = isinstance(value, (ast.Tuple, ast.List)) \
        and not any(isinstance(item, ast.Starred) for item in value.elts)
    if literal and len(value.elts) != count:
        raise Refusal(value, messages.unpack_count(len(value.elts), count))
    items, length = state.new_binding(), state.new_binding()
    out = [{"k": "declare", "binding": items, "init": expressions.expr(state, value)}]
    if not literal:
        out += unpack_check(items, length, count)
    for at, name in enumerate(target.elts):
        out.append({"k": "assign", "target": assign_target(state, name),
                    "value": helpers.index(helpers.read(items), helpers.num(at)),
                    "span": state.span(name)})
    return out


def unpack_check(items, length, count):
    """Raises Python's ValueError when the list `items` holds other than `count` items."""
    def raised(message):
        return {"k": "throw", "value": message}

    fewer = {"k": "string", "v": messages.unpack_fewer(count, 0)}
    for got in range(1, count):
        fewer = {"k": "cond", "test": helpers.binary("eq", helpers.read(length), helpers.num(got)),
                 "then": {"k": "string", "v": messages.unpack_fewer(count, got)},
                 "else": fewer}
    more = {"k": "string", "v": messages.unpack_more(count)}
    return [{"k": "declare", "binding": length, "init": {"k": "length", "value": helpers.read(items)}},
            {"k": "if", "test": helpers.binary("ne", helpers.read(length), helpers.num(count)),
             "then": [{"k": "if", "test": helpers.binary("gt", helpers.read(length), helpers.num(count)),
                       "then": [raised(more)], "else": [raised(fewer)]}]}]


def lower_annotated_assign(state, node):
    if node.value is None:
        return []
    return [{"k": "assign", "target": assign_target(state, node.target),
             "value": expressions.expr(state, node.value)}]


def lower_augmented_assign(state, node):
    op = BINARY.get(type(node.op))
    if op is None:
        raise Refusal(node, messages.augmented_operator(operator_text(node.op)))
    expressions.refuse_text_arithmetic(state, node, node.op, node.target, node.value)
    if isinstance(node.op, ast.Add) and isinstance(node.target, ast.Name) \
            and "list" in (kinds.shape(state, node.target), kinds.shape(state, node.value)):
        return lower_extend(state, node)
    return [{"k": "assign", "target": assign_target(state, node.target),
             "value": expressions.expr(state, node.value), "op": op}]


def lower_extend(state, node):
    """`xs += ys` of lists: the items of `ys` appended to `xs` itself, as
    Python extends the list in place; walked on a copy where `ys` reads `xs`."""
    items = expressions.expr(state, node.value)
    if any(isinstance(part, ast.Name) and part.id == node.target.id
           for part in ast.walk(node.value)):
        items = helpers.copy(items)
    item = state.new_binding()
    return [{"k": "for_each", "binding": item, "declare": True, "iterable": items,
             "body": [{"k": "push", "array": assign_target(state, node.target),
                       "value": helpers.read(item)}]}]


def assign_target(state, node):
    """The IR of what an assignment assigns: a name, an item or a member."""
    if isinstance(node, ast.Name):
        if state.names.get(node.id, ("",))[0] in ("constant", "shared"):
            raise Refusal(node, messages.constant_assigned(node.id))
        return {"k": "binding", "binding": scopes.resolve(state, node)[1], "span": state.span(node)}
    if isinstance(node, ast.Subscript):
        return expressions.lower_subscript(state, node)
    if isinstance(node, ast.Attribute) and node.attr in state.fields:
        return expressions.lower_attribute(state, node)
    if isinstance(node, ast.Attribute):
        raise Refusal(node, messages.ATTRIBUTE_ASSIGNED)
    raise refuse_construct(node)


def lower_if(state, node):
    lowered = {"k": "if", "test": expressions.test(state, node.test),
               "then": block(state, node.body)}
    if node.orelse:
        lowered["else"] = block(state, node.orelse)
    return [lowered]


def lower_while(state, node):
    if node.orelse:
        raise Refusal(node, messages.LOOP_ELSE)
    lowered = {"k": "while", "body": block(state, node.body)}
    if not (isinstance(node.test, ast.Constant) and node.test.value is True):
        lowered["test"] = expressions.test(state, node.test)
    return [lowered]


def lower_for(state, node):
    if node.orelse:
        raise Refusal(node, messages.LOOP_ELSE)
    return [lower_loop(state, node.target, node.iter, lambda: block(state, node.body))]


def lower_loop(state, target_node, iterable, body, header=None):
    """A `for` over `iterable` into `target_node` (a name, or names to
    unpack each item into), whose body `body()` lowers; comprehensions loop
    so too. `header(lower, node)`, when given, lowers what the loop reads
    before its first round (the list, the bounds of `range`) in place of
    `lower(state, node)`."""
    if header is None:
        def header(lower, node):
            return lower(state, node)
    unpack = []
    if isinstance(target_node, (ast.Tuple, ast.List)):
        names = target_node.elts
        if not all(isinstance(name, ast.Name) for name in names):
            raise Refusal(target_node, messages.FOR_UNPACK)
        if len(names) == 2 and scopes.is_builtin(state, iterable, "enumerate"):
            return lower_enumerate_loop(state, names, iterable, body, header)
        item = state.new_binding()
        unpack = [{"k": "declare", "binding": item}]
        if not kinds.builds_items_of(state, iterable, len(names)):
            unpack += unpack_check(item, state.new_binding(), len(names))
        for at, name in enumerate(names):
            unpack.append({"k": "assign", "target": assign_target(state, name),
                           "value": helpers.index(helpers.read(item), helpers.num(at)),
                           "span": state.span(name)})
        binding = item
    elif isinstance(target_node, ast.Name):
        binding = scopes.resolve(state, target_node)[1]
    else:
        raise Refusal(target_node, messages.FOR_TARGET)
    target = {"k": "binding", "binding": binding, "span": state.span(target_node)}
    if scopes.is_builtin(state, iterable, "range"):
        return lower_range_loop(state, target, iterable, unpack, body, header)
    lowered = {"k": "for_each", "binding": binding, "declare": bool(unpack),
               "iterable": header(containers.sequence, iterable)}
    lowered["body"] = unpack[1:] + body()
    if isinstance(iterable, (ast.List, ast.Tuple)):
        lowered["bound"] = len(iterable.elts)
    return lowered


def lower_enumerate_loop(state, names, call, body, header):
    """`for i, x in enumerate(xs, start)`: the list walked with a counter."""
    xs, start = calls.builtin_arguments(call, "enumerate")
    walked = header(containers.sequence, xs)
    start = header(expressions.expr, start) if start is not None else helpers.num(0)
    counter = state.new_binding()
    item = state.new_binding()
    index_target, item_target = assign_target(state, names[0]), assign_target(state, names[1])
    first = [
        {"k": "assign", "target": index_target, "value": helpers.read(counter)},
        {"k": "assign", "target": helpers.read(counter), "value": helpers.num(1), "op": "add"},
        {"k": "assign", "target": item_target, "value": helpers.read(item)},
    ]
    loop = {"k": "for_each", "binding": item, "declare": True, "iterable": walked}
    loop["body"] = first + body()
    return {"k": "block", "body": [{"k": "declare", "binding": counter, "init": start}, loop]}


def lower_range_loop(state, target, call, unpack, body, header):
    """`for i in range(...)`: a counted loop over hidden bindings, the bounds
    evaluated once before it, as `range` does."""
    if unpack:
        raise Refusal(call, messages.RANGE_UNPACKED)
    calls.builtin_arguments(call, "range")
    args = call.args
    start = header(expressions.expr, args[0]) if len(args) > 1 else {"k": "number", "v": 0}
    stop = header(expressions.expr, args[1] if len(args) > 1 else args[0])
    step = 1
    if len(args) == 3:
        value = constant_value(args[2])
        if value is None or value["k"] != "number" or not isinstance(value["v"], int) \
                or value["v"] == 0:
            raise Refusal(args[2], messages.RANGE_STEP)
        step = value["v"]
    counter = state.new_binding()
    limit = state.new_binding()
    read = {"k": "binding", "binding": counter}
    init = [{"k": "declare", "binding": counter, "init": start},
            {"k": "declare", "binding": limit, "init": stop}]
    check = {"k": "binary", "op": "lt" if step > 0 else "gt", "left": read,
             "right": {"k": "binding", "binding": limit}}
    update = [{"k": "assign", "target": read, "value": {"k": "number", "v": step},
               "op": "add"}]
    body = [{"k": "assign", "target": target, "value": read}] + body()
    return {"k": "while", "init": init, "test": check, "update": update, "body": body}


def lower_match(state, node):
    """`match` over literal cases: the subject read once, then a chain of
    comparisons; `case _:` is the final `else`."""
    subject = state.new_binding()
    read = helpers.read(subject)
    chain = None
    for case in reversed(node.cases):
        matches = lower_pattern(state, case.pattern, read)
        if case.guard is not None:
            guard = expressions.test(state, case.guard)
            matches = guard if matches is None else {"k": "logical", "op": "and",
                                                     "left": matches, "right": guard}
        body = block(state, case.body)
        if matches is None:
            chain = body  # the cases after a wildcard are never reached
            continue
        branch = {"k": "if", "test": matches, "then": body, "span": state.span(case.pattern)}
        if chain:
            branch["else"] = chain
        chain = [branch]
    declare = {"k": "declare", "binding": subject, "init": expressions.expr(state, node.subject)}
    return [declare] + (chain or [])


def lower_pattern(state, pattern, subject):
    """The test of a literal pattern against the subject; None for `_`."""
    if isinstance(pattern, ast.MatchAs) and pattern.pattern is None and pattern.name is None:
        return None
    if isinstance(pattern, ast.MatchValue):
        return {"k": "binary", "op": "eq", "left": subject,
                "right": expressions.expr(state, pattern.value), "span": state.span(pattern)}
    if isinstance(pattern, ast.MatchSingleton):
        return {"k": "binary", "op": "same", "left": subject,
                "right": constant_value(ast.Constant(pattern.value)),
                "span": state.span(pattern)}
    if isinstance(pattern, ast.MatchOr):
        tests = [lower_pattern(state, option, subject) for option in pattern.patterns]
        if any(option is None for option in tests):
            return None
        result = tests[0]
        for option in tests[1:]:
            result = {"k": "logical", "op": "or", "left": result, "right": option,
                      "span": state.span(pattern)}
        return result
    raise Refusal(pattern, messages.CASE_PATTERN)


def lower_break(state, node):
    return [{"k": "break"}]


def lower_continue(state, node):
    return [{"k": "continue"}]


def lower_return(state, node):
    if pops.is_pop(state, node.value):
        return pops.lower_pop(state, node.value, lambda item: [{"k": "return", "value": item}])
    value = expressions.expr(state, node.value) if node.value is not None else {"k": "null"}
    return [{"k": "return", "value": value}]


def lower_raise(state, node):
    if node.cause is not None:
        raise Refusal(node, messages.RAISE_FROM)
    if node.exc is None:
        if state.caught is None:
            raise Refusal(node, messages.BARE_RAISE)
        return [{"k": "throw", "value": {"k": "binding", "binding": state.caught}}]
    return [{"k": "throw", "value": raised_value(state, node.exc)}]


def raised_value(state, exc):
    """The value `raise` throws: an exception class raised with a message
    throws the message, as `str(e)` gives it; one of Python's raised without
    throws its name."""
    cls = raises.exception_class(state, exc.func if isinstance(exc, ast.Call) else exc)
    if cls is None:
        return expressions.expr(state, exc)
    if cls in state.errors and not (isinstance(exc, ast.Call) and len(exc.args) == 1):
        raise Refusal(exc, messages.one_message(cls))
    if isinstance(exc, ast.Name):
        return {"k": "string", "v": cls}
    calls.plain_arguments(exc, 0, 1, f"`{cls}`")
    if not exc.args:
        return {"k": "string", "v": cls}
    return text.as_text(state, exc.args[0], "keep")


def lower_try(state, node):
    if node.orelse:
        raise Refusal(node, messages.TRY_ELSE)
    if len(node.handlers) > 1:
        raise Refusal(node.handlers[1], messages.ONE_EXCEPT)
    lowered = {"k": "try", "body": block(state, node.body)}
    if node.handlers:
        lowered["catch"] = lower_except(state, node.handlers[0], node)
    if node.finalbody:
        lowered["finally"] = block(state, node.finalbody)
    return [lowered]


def lower_except(state, node, statement):
    again = []
    if raises.handler_classes(state, node) is not None:
        again = check_caught_classes(state, node, statement)
    caught = state.new_binding()
    body = []
    if again:
        # What the engine raises of other classes, told by its message.
        test = None
        for message in again:
            same = helpers.binary("eq", helpers.read(caught), {"k": "string", "v": message})
            test = same if test is None else helpers.logical("or", test, same)
        body.append({"k": "if", "test": test, "span": state.span(node),
                     "then": [{"k": "throw", "value": helpers.read(caught)}]})
    if node.name:
        body.append({"k": "assign", "span": state.span(node),
                     "target": {"k": "binding", "binding": state.scope.lookup(node.name)},
                     "value": {"k": "binding", "binding": caught}})
    with state.catching(caught):
        body.extend(block(state, node.body))
    return {"binding": caught, "body": body}


def check_caught_classes(state, handler, statement):
    """Refuses `except SomeError` unless all the `try` body may raise is a
    `SomeError`, or what the engine raises with a message of its own: the
    engine's exceptions carry no class, so it catches all. The messages of
    what it must raise again, in order."""
    names = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
    for name in names:
        if raises.exception_class(state, name) is None:
            raise Refusal(name, messages.EXCEPT_CLASSES)
    classes = raises.handler_classes(state, handler)
    shown = ast.unparse(handler.type)
    again = []
    for key, (place, what) in raises.of_try_body(state, statement.body).items():
        if key is not raises.OTHER and any(raises.is_subclass(state, key, cls) for cls in classes):
            continue
        if isinstance(key, raises.Thrown):
            again.append(key.message)
        else:
            raise Refusal(handler.type,
                          messages.except_catches_more(shown, classes, what, place.lineno))
    return list(dict.fromkeys(again))


def lower_nested_def(state, node):
    if node.decorator_list:
        raise Refusal(node.decorator_list[0], messages.NESTED_DECORATOR)
    function = scopes.lower_function(state, node)
    return [{"k": "assign", "target": {"k": "binding", "binding": state.scope.lookup(node.name)},
             "value": {"k": "function", "function": function}}]


def lower_nested_async_def(state, node):
    raise Refusal(node, messages.NESTED_ASYNC)


STATEMENTS = {
    ast.Pass: lower_nothing,
    ast.Nonlocal: lower_nothing,
    ast.Expr: lower_expression_statement,
    ast.Assign: lower_assign,
    ast.AnnAssign: lower_annotated_assign,
    ast.AugAssign: lower_augmented_assign,
    ast.If: lower_if,
    ast.While: lower_while,
    ast.For: lower_for,
    ast.Match: lower_match,
    ast.Break: lower_break,
    ast.Continue: lower_continue,
    ast.Return: lower_return,
    ast.Raise: lower_raise,
    ast.Try: lower_try,
    ast.FunctionDef: lower_nested_def,
    ast.AsyncFunctionDef: lower_nested_async_def,
}
