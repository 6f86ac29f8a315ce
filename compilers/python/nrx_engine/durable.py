"""Durable operations: `await effect(...)`, `wait_for_event`, `sleep`,
`sleep_until`, `invoke` and the groups `gather` and `race`. Each may run
only in the entry function, awaited."""

import ast
import typing

from nrx_engine import calls, expressions, messages, scopes
from nrx_engine.refusals import Refusal
from nrx_engine.syntax import constant_value, number


class Operation(typing.NamedTuple):
    """A durable operation, as programs import it from `norvane` (`DURABLE`)."""

    # `lower(state, call, name)`: its IR, awaited alone or in a group.
    lower: typing.Any = None
    # A group's IR node (`lower_await` lowers it with its operations).
    group: typing.Optional[str] = None
    # What its failure raises, as the refusal of an `except` by class names it.
    fails: typing.Optional[str] = None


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
    group = DURABLE[name].group
    if group is not None:
        calls.plain_arguments(call, 0, None, f"`{name}`")
        return {"k": group, "ops": [lower_group_operation(state, op) for op in call.args],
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
    if name is None or DURABLE[name].group is not None:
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
    return DURABLE[name].lower(state, call, name)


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


# What programs may import from `norvane` and await.
DURABLE = {
    "effect": Operation(lower_effect, fails=messages.FAILED_EFFECT),
    "wait_for_event": Operation(lower_wait_for_event),
    "sleep": Operation(lower_sleep),
    "sleep_until": Operation(lower_sleep),
    "invoke": Operation(lower_invoke, fails=messages.FAILED_INVOKE),
    "gather": Operation(group="all", fails=messages.FAILED_GATHER),
    "race": Operation(group="any", fails=messages.FAILED_RACE),
}
NORVANE_NAMES = set(DURABLE) | {"program"}
