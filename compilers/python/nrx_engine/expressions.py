"""Expressions: operators, comparisons, literals, names, members and items,
each lowered by the function named after it. Calls, durable operations,
text and the list idioms have files of their own; `lower_value` dispatches
to all of them.

An expression is lowered for its value (`expr`) or only for its truth
(`test`); a refused one is noted and a placeholder stands in, so that
lowering goes on to find the other refusals.
"""

import ast
import functools

from nrx_engine import (calls, containers, durable, equality, helpers, kinds, messages, scopes,
                        text)
from nrx_engine.refusals import Refusal, operator_text, refuse_construct
from nrx_engine.syntax import BINARY, COMPARE, OPERATOR_SIGNS, constant_value, is_pure


def expr(state, node):
    """The IR of an expression whose value is used."""
    return guarded(state, node, lower_value)


def test(state, node):
    """The IR of an expression of which only the truth is used: the test
    of `if`, `while` and `x if c else y`, the operand of `not`."""
    return guarded(state, node, lower_truth)


def guarded(state, node, lower):
    """`lower(state, node)`; a refusal is noted, and a placeholder stands in
    for the expression, so that lowering goes on to find the others."""
    try:
        state.check_depth(node)
        lowered = lower(state, node)
    except Refusal as refusal:
        state.refuse(refusal)
        lowered = {"k": "null"}
    lowered.setdefault("span", state.span(node))
    return lowered


def lower_value(state, node):
    lower = lowerings().get(type(node))
    if lower is None:
        raise refuse_construct(node)
    return lower(state, node)


def lower_truth(state, node):
    """Python's truth of a value. The engine's holds every list and dict
    true: a list the compiler can see is tested by its length, a dict by
    comparing it with `{}`, and a value it cannot see by the `truthy` helper."""
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        return {"k": "unary", "op": "not", "operand": test(state, node.operand)}
    if isinstance(node, ast.BoolOp):
        return logical(state, node, [test(state, value) for value in node.values])
    if isinstance(node, ast.IfExp):
        return {"k": "cond", "test": test(state, node.test), "then": test(state, node.body),
                "else": test(state, node.orelse)}
    return truth_of(state, node, lower_value(state, node))


def truth_of(state, node, value):
    """The test of the truth of `value`, the IR of `node`."""
    shape = kinds.shape(state, node)
    if shape == "dict":
        return {"k": "binary", "op": "ne", "left": value, "right": {"k": "object", "members": []}}
    if shape == "list":
        return {"k": "binary", "op": "ne", "left": {"k": "length", "value": value},
                "right": {"k": "number", "v": 0}}
    if kinds.kind(state, node) is not None:
        return value
    return {"k": "call", "function": state.helper("truthy", state.span(node)), "args": [value]}


def lower_constant(state, node):
    value = constant_value(node)
    if value is None:
        kind = "bytes" if isinstance(node.value, bytes) else type(node.value).__name__
        raise Refusal(node, messages.constant_kind(kind))
    return value


def lower_name(state, node):
    kind, what = scopes.resolve(state, node)
    if kind == "binding":
        return {"k": "binding", "binding": what}
    if kind == "function":
        return {"k": "function_ref", "function": what}
    if kind == "constant":
        return dict(what)
    if kind == "shared":
        return {"k": "binding", "binding": what[0]}
    if kind in ("norvane", "class", "math"):
        raise Refusal(node, messages.only_called(node.id))
    if kind == "exception":
        raise Refusal(node, messages.only_raised(node.id))
    if kind in ("module", "asyncio"):
        raise Refusal(node, messages.module_value("asyncio" if kind == "asyncio" else "norvane"))
    if kind == "refused":
        return {"k": "null"}  # its definition is refused already
    raise Refusal(node, messages.only_called(node.id))


def lower_unary(state, node):
    folded = constant_value(node)
    if folded is not None:
        return folded
    if isinstance(node.op, ast.Not):
        return lower_truth(state, node)
    if isinstance(node.op, ast.USub) and kinds.is_text(state, node.operand):
        raise Refusal(node, messages.NEGATED_TEXT)
    if isinstance(node.op, ast.USub):
        return {"k": "unary", "op": "neg", "operand": expr(state, node.operand)}
    raise Refusal(node, messages.operator(operator_text(node.op)))


def lower_binary(state, node):
    op = BINARY.get(type(node.op))
    if op is None:
        raise Refusal(node, messages.operator(operator_text(node.op)))
    refuse_text_arithmetic(state, node, node.op, node.left, node.right)
    repeated = sequence_arithmetic(state, node)
    if repeated is not None:
        return repeated
    return {"k": "binary", "op": op, "left": expr(state, node.left),
            "right": expr(state, node.right)}


def sequence_arithmetic(state, node):
    """`a + b` of lists, and `xs * n` or `s * n` (either way round) of a list
    or a string the compiler sees, which the engine's `+` and `*` do not
    take: a helper of the program's builds the new list or text. None for
    any other arithmetic."""
    left, right = node.left, node.right
    shapes = [kinds.shape(state, left), kinds.shape(state, right)]
    if isinstance(node.op, ast.Add) and "list" in shapes:
        return {"k": "call", "function": state.helper("concat", state.span(node)),
                "args": [expr(state, left), expr(state, right)]}
    if not isinstance(node.op, ast.Mult):
        return None
    texts = [kinds.is_text(state, left), kinds.is_text(state, right)]
    for at in (0, 1):
        if shapes[at] == "list" or texts[at]:
            items, times = (left, right) if at == 0 else (right, left)
            return {"k": "call", "function": state.helper("repeat", state.span(node), texts[at]),
                    "args": [expr(state, items), expr(state, times)]}
    return None


def refuse_text_arithmetic(state, node, op, left, right):
    """Refuses arithmetic the compiler sees is on text, other than `+` of
    two strings: Python raises TypeError, or repeats the text, where the
    engine would stop the run."""
    sides = [kinds.kind(state, left), kinds.kind(state, right)]
    if "string" not in sides:
        return
    if isinstance(op, ast.Add) and sides[0] == sides[1]:
        return
    if isinstance(op, ast.Add) and None not in sides:
        raise Refusal(node, messages.JOINED_TEXT)
    if isinstance(op, ast.Mult) and sides.count("string") == 1 and "none" not in sides:
        return  # text repeated: `sequence_arithmetic`
    if isinstance(op, ast.Mod) and sides[0] == "string":
        raise Refusal(node, messages.PERCENT_TEXT)
    if not isinstance(op, ast.Add):
        raise Refusal(node, messages.text_operator(OPERATOR_SIGNS[type(op)]))


def lower_bool_op(state, node):
    """`a or b` is `a` when `a` is true, else `b`; `and` the other way. The
    engine's `or` decides by its own truth, right for the values the
    compiler sees are not lists or dicts; any other operand decides by
    Python's, which reads it twice: a name, a constant or a member is read
    again, anything else is held by a hidden function that takes it."""
    op = "and" if isinstance(node.op, ast.And) else "or"
    operands = [(value, expr(state, value)) for value in node.values]
    lowered = operands[-1][1]
    for at in reversed(range(len(operands) - 1)):
        value, value_ir = operands[at]
        if kinds.shape(state, value) is None and kinds.kind(state, value) is not None:
            lowered = {"k": "logical", "op": op, "left": value_ir, "right": lowered}
        elif is_pure(value):
            truth = truth_of(state, value, expr(state, value))
            branches = (value_ir, lowered) if op == "or" else (lowered, value_ir)
            lowered = {"k": "cond", "test": truth, "then": branches[0], "else": branches[1]}
        else:
            lowered = decided_once(state, node, value, value_ir, lowered, op, node.values[at + 1:])
        lowered["span"] = state.span(node)
    return lowered


def decided_once(state, node, value, value_ir, rest, op, rest_nodes):
    """`value or rest` (`and`), `value` read once: a hidden function takes
    it and gives it, or what `rest` gives, by its truth."""
    for part in rest_nodes:
        if any(isinstance(inner, ast.Await) for inner in ast.walk(part)):
            raise Refusal(value, messages.truth_before_durable(op))
    held = state.new_binding()
    truth = truth_of(state, value, helpers.read(held))
    kept, other = (helpers.read(held), rest) if op == "or" else (rest, helpers.read(held))
    body = [{"k": "if", "test": truth, "then": [{"k": "return", "value": kept}]},
            {"k": "return", "value": other}]
    return containers.hoisted_call(state, node, body, {held: value_ir})


def logical(state, node, operands):
    """`and`/`or` over lowered operands, grouped from the right."""
    op = "and" if isinstance(node.op, ast.And) else "or"
    lowered = operands[-1]
    for operand in reversed(operands[:-1]):
        lowered = {"k": "logical", "op": op, "left": operand, "right": lowered,
                   "span": state.span(node)}
    return lowered


def lower_compare(state, node):
    operands = [node.left] + node.comparators
    for middle in operands[1:-1]:
        # `a < b < c` reads b twice; only an operand without effects may be.
        if not is_pure(middle):
            raise Refusal(middle, messages.CHAINED_MIDDLE)
    result = None
    for left, op, right in zip(operands, node.ops, operands[1:]):
        pair = comparison(state, node, left, op, right)
        result = pair if result is None else {"k": "logical", "op": "and", "left": result,
                                              "right": pair, "span": state.span(node)}
    return result


def comparison(state, node, left, op, right):
    if isinstance(op, (ast.In, ast.NotIn)):
        return containers.lower_membership(state, node, left, op, right)
    word = COMPARE.get(type(op))
    if word is None:
        raise Refusal(node, messages.operator(operator_text(op)))
    if word not in ("eq", "ne", "same", "not_same"):
        for side in (left, right):
            if kinds.shape(state, side) == "list" or kinds.is_list_value(state, side):
                raise Refusal(side, messages.ORDERED_LISTS)
            if kinds.is_text(state, side):
                raise Refusal(side, messages.TEXT_ORDER)
    decided = "eq"
    if word in ("eq", "ne"):
        decided = equality.decide(state, node, left, right, "==" if word == "eq" else "!=")
    lowered = {"k": "binary", "op": word, "left": expr(state, left), "right": expr(state, right),
               "span": state.span(node)}
    if decided == "unequal":
        # Both operands are evaluated, as Python does; the answer is known.
        lowered = {"k": "logical", "op": "and" if word == "eq" else "or", "left": lowered,
                   "right": {"k": "bool", "v": word == "ne"}, "span": state.span(node)}
    return lowered


def lower_if_expression(state, node):
    return {"k": "cond", "test": test(state, node.test), "then": expr(state, node.body),
            "else": expr(state, node.orelse)}


def lower_dict(state, node):
    members = []
    for key, value in zip(node.keys, node.values):
        if key is None:
            raise Refusal(value, messages.DICT_SPREAD)
        if not (isinstance(key, ast.Constant) and isinstance(key.value, str)):
            raise Refusal(key, messages.DICT_KEYS)
        members.append({"key": key.value, "value": expr(state, value)})
    return {"k": "object", "members": members}


def lower_list(state, node):
    """A list, or a tuple: tuples are lists here."""
    return {"k": "array", "elements": [expr(state, element) for element in node.elts]}


def lower_subscript(state, node):
    """A string constant reads a member; a key computed at run time reads a
    module constant dict whose keys are known; anything else indexes a list."""
    index = node.slice
    if isinstance(index, ast.Slice):
        raise Refusal(index, messages.SLICES)
    if isinstance(index, ast.Tuple):
        raise Refusal(index, messages.TUPLE_KEY)
    if isinstance(index, ast.Constant) and isinstance(index.value, str):
        member = {"k": "member", "object": expr(state, node.value), "key": index.value,
                  "span": state.span(node)}
        if not isinstance(node.ctx, ast.Load) or kinds.has_key(state, node.value, index.value):
            return member
        # The engine reads an absent member as undefined, which no program can
        # write: Python raises KeyError there.
        return {"k": "call", "function": state.helper("present", state.span(node)),
                "args": [member, {"k": "string", "v": messages.key_error(index.value)}]}
    if kinds.is_text(state, node.value):
        raise Refusal(node, messages.TEXT_INDEX)
    keys = kinds.constant_keys(state, node.value)
    if keys is not None and isinstance(node.ctx, ast.Load):
        return containers.search(state, node, node.value, index, keys, True)
    if keys is not None or kinds.kind(state, index) == "string" \
            or kinds.shape(state, node.value) == "dict" \
            or containers.known_dict(state, node.value) is not None:
        # A dict read, or set, by a key the compiler cannot enumerate.
        raise Refusal(node, messages.RUN_TIME_KEY)
    return {"k": "index", "object": expr(state, node.value), "index": expr(state, index),
            "span": state.span(node)}


def lower_attribute(state, node):
    """`x.field` of a dataclass field reads the member."""
    if scopes.is_module(state, node.value):
        raise Refusal(node, messages.imported_name(node.attr))
    if node.attr in state.fields:
        return {"k": "member", "object": expr(state, node.value), "key": node.attr,
                "span": state.span(node)}
    if scopes.module_name(state, node.value) == ("asyncio", None):
        raise Refusal(node, messages.ASYNCIO)
    if kinds.is_caught(state, node.value):
        raise Refusal(node, messages.caught_attribute(node.value.id))
    raise Refusal(node, messages.ATTRIBUTES)


def lower_lambda(state, node):
    return {"k": "function", "function": scopes.lower_function(state, node)}


@functools.cache
def lowerings():
    """The lowering of each kind of expression node. Made at first use: the
    phases' files import one another, so not all are loaded when this one is."""
    return {
        ast.Constant: lower_constant,
        ast.Name: lower_name,
        ast.UnaryOp: lower_unary,
        ast.BinOp: lower_binary,
        ast.BoolOp: lower_bool_op,
        ast.Compare: lower_compare,
        ast.IfExp: lower_if_expression,
        ast.Dict: lower_dict,
        ast.List: lower_list,
        ast.Tuple: lower_list,
        ast.Subscript: lower_subscript,
        ast.Attribute: lower_attribute,
        ast.Lambda: lower_lambda,
        ast.Call: calls.lower_call,
        ast.Await: durable.lower_await,
        ast.JoinedStr: text.lower_formatted_string,
        ast.ListComp: containers.lower_list_comprehension,
        ast.GeneratorExp: containers.lower_generator_expression,
        ast.DictComp: containers.lower_dict_comprehension,
    }
