"""Numbers and text: f-strings, `str`, `round`, `abs` and the functions of
`math`, each a helper of the back end."""

import ast
import re

from nrx_engine import calls, expressions, kinds
from nrx_engine.refusals import FLOAT_TEXT, Refusal

# What `math` offers programs.
MATH_FUNCTIONS = {"floor", "ceil", "trunc"}


def backend_helper(name, *args):
    """A call of one of the back end's shared helpers."""
    return {"k": "builtin", "name": name, "args": list(args)}


def lower_formatted_string(state, node):
    """An f-string: its parts joined with `+`."""
    parts = []
    for value in node.values:
        if isinstance(value, ast.Constant):
            parts.append({"k": "string", "v": value.value})
            continue
        if value.conversion not in (-1, ord("s")):
            raise Refusal(value, "only `!s` conversions are supported in f-strings")
        spec = value.format_spec
        if spec is None:
            parts.append(as_text(state, value.value, "string"))
            continue
        parts.append(lower_fixed_format(state, value.value, spec))
    if not parts:
        return {"k": "string", "v": ""}
    joined = parts[0]
    for part in parts[1:]:
        joined = {"k": "binary", "op": "add", "left": joined, "right": part}
    return joined


def lower_fixed_format(state, node, spec):
    """`{x:.Nf}`, the one format spec programs have."""
    text = spec.values[0].value if len(spec.values) == 1 and isinstance(
        spec.values[0], ast.Constant) else None
    digits = re.fullmatch(r"\.(\d{1,2})f", text or "")
    if digits is None:
        raise Refusal(spec, "the only format supported is a fixed number of decimals, "
                            "`{x:.2f}`; format anything else in an effect")
    return backend_helper("format_fixed", expressions.expr(state, node),
                          {"k": "number", "v": int(digits.group(1))})


def as_text(state, node, otherwise):
    """`str(x)`. The engine cannot tell a string from a number at run
    time, so the compiler decides by what it sees: a string as it is,
    None and booleans by name, an int in decimal (the back end's helper
    refuses a fraction), a float refused; a value it cannot see is taken
    as `otherwise`."""
    kind = kinds.kind(state, node) or otherwise
    if kind == "number" and kinds.number_type(state, node) == "float":
        # Python writes a float's shortest digits, which the helpers cannot.
        raise Refusal(node, FLOAT_TEXT)
    if kind == "none":
        return {"k": "string", "v": "None"}
    if kind == "bool":
        return {"k": "cond", "test": expressions.test(state, node),
                "then": {"k": "string", "v": "True"}, "else": {"k": "string", "v": "False"}}
    if kind == "number":
        return backend_helper("int_to_string", expressions.expr(state, node))
    return expressions.expr(state, node)


def lower_str(state, node):
    calls.plain_arguments(node, 1, 1, "`str`")
    return as_text(state, node.args[0], "number")


def lower_round(state, node):
    x, digits = calls.arguments(node, ["number", "ndigits"], 1, "`round`")
    if digits is None or (isinstance(digits, ast.Constant) and digits.value is None):
        return backend_helper("round", expressions.expr(state, x))
    return backend_helper("round_digits", expressions.expr(state, x),
                          expressions.expr(state, digits))


def lower_abs(state, node):
    calls.plain_arguments(node, 1, 1, "`abs`")
    return backend_helper("abs", expressions.expr(state, node.args[0]))


def lower_math_call(state, node, name):
    """`math.floor(x)`, or `floor(x)` imported from `math`."""
    if name not in MATH_FUNCTIONS:
        raise Refusal(node, f"`math.{name}` is not available: programs have "
                            f"{', '.join(f'`math.{n}`' for n in sorted(MATH_FUNCTIONS))}")
    calls.plain_arguments(node, 1, 1, f"`math.{name}`")
    return backend_helper(name, expressions.expr(state, node.args[0]))


BUILTINS = {"round": lower_round, "abs": lower_abs, "str": lower_str}
