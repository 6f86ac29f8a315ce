"""Durable operations: `await effect(...)`, `wait_for_event`, `sleep`,
`sleep_until`, `invoke` and the groups `gather` and `race`. Each may run
only in the entry function, awaited."""

import ast

from nrx_engine import calls, expressions, messages, scopes
from nrx_engine.refusals import Refusal
from nrx_engine.syntax import constant_value, number

# What programs may import from `norvane`, and which of those are durable.
DURABLE = {
    "effect": "effect",
    "wait_for_event": "wait",
    "sleep": "sleep",
    "sleep_until": "sleep",
    "invoke": "invoke",
    "gather": "all",
    "race": "any",
}
NORVANE_NAMES = set(DURABLE) | {"program"}
GROUPS = {"gather", "race"}


def lower_await(state, node):
    call = node.value
    name = durable_name(state, call)
    if name is None:
        if (isinstance(call, ast.Call) and isinstance(call.func, ast.Attribute)
                and scopes.is_module(state, call.func.value)):
            return expressions.lower_attribute(state, call.func)
        raise Refusal(node, messages.NOT_DURABLE)
    if not state.scope.is_entry:
        raise Refusal(node, messages.durable_outside_entry(name))
    if name in GROUPS:
        calls.plain_arguments(call, 0, None, f"`{name}`")
        return {"k": DURABLE[name], "ops": [lower_group_operation(state, op) for op in call.args],
                "span": state.span(node)}
    return lower_operation(state, call, name)


def is_asyncio_gather(state, func):
    return isinstance(func, ast.Attribute) and func.attr == "gather" \
        and scopes.module_name(state, func.value) == ("asyncio", None)


def unawaited(state, node, name):
    """The refusal of a call of the `norvane` name `name` that is not awaited."""
    if name == "program":
        return Refusal(node, messages.PROGRAM_CALLED)
    if name in DURABLE and not state.scope.is_entry:
        return Refusal(node, messages.durable_outside_entry(name))
    return Refusal(node, messages.not_awaited(name, node.func.id))


def lower_group_operation(state, node):
    name = durable_name(state, node)
    if name is None or name in GROUPS:
        raise Refusal(node, messages.GROUP_MEMBERS)
    return lower_operation(state, node, name)


def durable_name(state, node):
    """The `norvane` operation a call names (`asyncio.gather` is `gather`), or None."""
    if isinstance(node, ast.Call) and is_asyncio_gather(state, node.func):
        return "gather"
    if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)):
        return None
    kind, what = scopes.resolve(state, node.func)
    return what if kind == "norvane" and what in DURABLE else None


def lower_operation(state, call, name):
    """One operation, awaited alone or in a group."""
    return OPERATIONS[name](state, call, name)


def lower_effect(state, call, name):
    calls.plain_arguments(call, 2, 3, "`effect`")
    key = call.args[0]
    if not (isinstance(key, ast.Constant) and isinstance(key.value, str)):
        raise Refusal(key, messages.EFFECT_KEY)
    # The callback is not compiled: `norvane` evaluates it apart.
    lowered = {"k": "effect", "key": expressions.expr(state, key)}
    if len(call.args) == 3:
        lowered["input"] = expressions.expr(state, call.args[2])
    return lowered


def lower_wait_for_event(state, call, name):
    calls.plain_arguments(call, 1, 1, "`wait_for_event`")
    return {"k": "wait", "event": expressions.expr(state, call.args[0])}


def lower_sleep(state, call, name):
    """`sleep` and `sleep_until`: seconds (a duration, or a time since the
    epoch); the engine counts milliseconds."""
    calls.plain_arguments(call, 1, 1, f"`{name}`")
    return {"k": "sleep", "until": milliseconds(state, call.args[0])}


def lower_invoke(state, call, name):
    calls.plain_arguments(call, 1, None, "`invoke`")
    return {"k": "invoke", "program": expressions.expr(state, call.args[0]),
            "args": [expressions.expr(state, arg) for arg in call.args[1:]]}


def milliseconds(state, node):
    value = constant_value(node)
    if value is not None and value["k"] == "number" and isinstance(value["v"], (int, float)):
        return number(value["v"] * 1000, node)
    return {"k": "binary", "op": "mul", "left": expressions.expr(state, node),
            "right": {"k": "number", "v": 1000}}


OPERATIONS = {
    "effect": lower_effect,
    "wait_for_event": lower_wait_for_event,
    "sleep": lower_sleep,
    "sleep_until": lower_sleep,
    "invoke": lower_invoke,
}
