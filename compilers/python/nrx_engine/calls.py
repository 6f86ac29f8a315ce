"""Calls: of the program's own functions, of dataclasses and their methods,
of built-ins, of closures; and the checks of the arguments a call gives."""

import ast

from nrx_engine import durable, expressions, library, messages, scopes, text
from nrx_engine.refusals import Refusal
from nrx_engine.syntax import constant_value


def lower_call(state, node):
    func = node.func
    if isinstance(func, ast.Attribute):
        return lower_method_call(state, node, func)
    if isinstance(func, ast.Name):
        kind, what = scopes.resolve(state, func)
        if kind == "norvane":
            raise durable.unawaited(state, node, what)
        if kind == "builtin":
            return lower_builtin_call(state, node, what)
        if kind == "function":
            return lower_direct_call(state, node, what)
        if kind == "class":
            return lower_construct(state, node, what)
        if kind == "math":
            return text.lower_math_call(state, node, what)
        if kind == "exception":
            raise Refusal(node, messages.only_raised(what))
        if kind == "module":
            raise Refusal(node, messages.MODULE_CALLED)
        if kind == "refused":
            for arg in node.args:
                expressions.expr(state, arg)
            return {"k": "null"}  # its definition is refused already
    plain_arguments(node, 0, None, "a function")
    return {"k": "call_value", "callee": expressions.expr(state, func),
            "args": [expressions.expr(state, arg) for arg in node.args]}


def lower_method_call(state, node, func):
    """`x.name(...)`: a dataclass method, a list or dict method, or a
    function of `math`."""
    if scopes.is_module(state, func.value):
        return expressions.lower_attribute(state, func)
    if scopes.module_name(state, func.value) == ("math", None):
        return text.lower_math_call(state, node, func.attr)
    if durable.is_asyncio_gather(state, func):
        raise durable.unawaited(state, node, "gather")
    if scopes.module_name(state, func.value) == ("asyncio", None):
        raise Refusal(func, messages.ASYNCIO)
    if func.attr in state.methods:
        return lower_dataclass_method_call(state, node, func)
    method = library.method(func.attr)
    if method is not None and method.lower is not None:
        args = checked_arguments(node, method.args, f"`.{method.name}`")
        lowered = method.lower(state, node, func.value, args)
        if lowered is not None:
            return lowered
    # Lowered only to find what else they hold that is refused.
    expressions.expr(state, func.value)
    for arg in node.args:
        expressions.expr(state, arg)
    raise Refusal(func, library.method_refusal(func.attr))


def statement_method(state, node):
    """The `library` row of the list method the call `node`, standing alone,
    calls (`xs.append(x)`), else None."""
    if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)):
        return None
    method = library.method(node.func.attr)
    if method is None or method.statement is None or method.name in state.methods:
        return None
    return None if scopes.is_module(state, node.func.value) else method


def lower_statement_method(state, node, method):
    """The statements of `xs.method(...)` standing alone."""
    state.check_depth(node)
    args = checked_arguments(node, method.args, f"`.{method.name}`")
    return method.statement(state, node, node.func.value, args)


def lower_builtin_call(state, node, name):
    function = library.function(name)
    if function is None:
        raise Refusal(node, messages.only_raised(name))  # an exception class
    if function.lower is None:
        raise Refusal(node, function.hint)
    return function.lower(state, node, checked_arguments(node, function.args, f"`{name}`"))


def builtin_arguments(call, name):
    """The argument nodes of a call of the built-in function `name`, checked."""
    return checked_arguments(call, library.function(name).args, f"`{name}`")


def checked_arguments(call, args, label):
    """The argument nodes of `call` as `args` (a `library.Named` or
    `library.Positional`) takes them, refused where it does not: by name, in
    the order of the names (None where not given), else as written. With
    `args` None, as written, unchecked."""
    if isinstance(args, library.Named):
        return arguments(call, args.names, args.least, label, args.keywords_only)
    if isinstance(args, library.Positional):
        plain_arguments(call, args.least, args.most, label)
    return call.args


def lower_dataclass_method_call(state, node, func):
    """`x.method(...)`: the method of the one dataclass defining it, with
    `x` as `self`."""
    owners = state.methods[func.attr]
    if len(owners) > 1:
        raise Refusal(func, messages.several_classes(func.attr, [name for name, _ in owners]))
    fid = owners[0][1]
    _, method, _ = state.functions[fid]
    most = len(method.args.posonlyargs) + len(method.args.args) - 1
    plain_arguments(node, most - len(method.args.defaults), most, f"`.{func.attr}()`")
    return {"k": "call", "function": fid,
            "args": [expressions.expr(state, func.value)]
            + [expressions.expr(state, arg) for arg in node.args]}


def lower_construct(state, node, fid):
    """A dataclass built from positional and keyword arguments; the fields
    not given take their defaults."""
    fields = state.classes[fid]
    names = [name for name, _ in fields]
    given = arguments(node, names, 0, f"`{state.functions[fid][1].name}`", any_keyword=True)
    args = []
    for (name, default), value in zip(fields, given):
        if value is not None:
            args.append(expressions.expr(state, value))
        elif default is not None:
            args.append(constant_value(default))
        else:
            raise Refusal(node, messages.field_not_given(name))
    return {"k": "call", "function": fid, "args": args}


def lower_direct_call(state, node, fid):
    """A call of one of the program's `def` functions."""
    _, callee, _ = state.functions[fid]
    most = len(callee.args.posonlyargs) + len(callee.args.args)
    plain_arguments(node, most - len(callee.args.defaults), most, f"`{callee.name}`")
    return {"k": "call", "function": fid,
            "args": [expressions.expr(state, arg) for arg in node.args]}


def arguments(call, names, least, label, keywords_only=(), any_keyword=False):
    """The argument nodes of `call` in the order of `names` (None when not
    given), positional or by keyword; `keywords_only` may not be positional."""
    positional = [name for name in names if name not in keywords_only]
    found = dict.fromkeys(names)
    for arg in call.args:
        if isinstance(arg, ast.Starred):
            raise Refusal(arg, messages.STARRED)
    if len(call.args) > len(positional):
        raise Refusal(call, messages.too_many_positional(label, len(positional), len(call.args)))
    for name, arg in zip(positional, call.args):
        found[name] = arg
    for keyword in call.keywords:
        if keyword.arg not in names[0 if any_keyword else 1:] \
                or found[keyword.arg] is not None:
            raise Refusal(keyword, messages.no_keyword(label, keyword.arg or "**"))
        found[keyword.arg] = keyword.value
    if sum(found[name] is not None for name in names[:least]) < least:
        raise Refusal(call, messages.too_few(label, least))
    return [found[name] for name in names]


def plain_arguments(call, least, most, label):
    """Refuses keyword and starred arguments and a count outside [least, most]."""
    if call.keywords:
        raise Refusal(call.keywords[0], messages.positional_only(label))
    for arg in call.args:
        if isinstance(arg, ast.Starred):
            raise Refusal(arg, messages.STARRED)
    count = len(call.args)
    if count < least or (most is not None and count > most):
        raise Refusal(call, messages.argument_count(label, least, most, count))
