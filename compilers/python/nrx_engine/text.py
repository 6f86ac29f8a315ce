"""Numbers and text: f-strings, `str`, `round`, `abs` and the functions of
`math`, each a helper of the back end."""

import ast
import re

from nrx_engine import calls, expressions, kinds
from nrx_engine.refusals import FLOAT_TEXT, FORMATS, Refusal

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
        if spec is None or not spec.values:  # `{x:}` is `{x}`
            parts.append(as_text(state, value.value, "string"))
            continue
        if value.conversion != -1:
            raise Refusal(spec, "a format spec here formats a number, not the text `!s` makes "
                                "of it")
        parts.append(lower_number_format(state, value.value, spec))
    if not parts:
        return {"k": "string", "v": ""}
    joined = parts[0]
    for part in parts[1:]:
        joined = {"k": "binary", "op": "add", "left": joined, "right": part}
    return joined


# Python's format spec, as far as numbers here take it.
SPEC = re.compile(r"(?:(?P<fill>.)?(?P<align>[<>=^]))?(?P<sign>[-+ ])?(?P<zero>0)?"
                  r"(?P<width>\d+)?(?P<group>[,_])?(?:\.(?P<precision>\d+))?(?P<type>[a-zA-Z%])?",
                  re.DOTALL)
# Digits Python gives `f` and `%` without a precision.
DEFAULT_PRECISION = 6


def lower_number_format(state, node, spec):
    """`{x:spec}` of a number: fixed-point (`f`, `%`) and integer (`d`, or
    no type for an int the compiler sees), with fill, alignment, sign, width
    and a thousands separator."""
    text = spec.values[0].value if len(spec.values) == 1 and isinstance(
        spec.values[0], ast.Constant) else None
    parts = SPEC.fullmatch(text) if text is not None else None
    kind = parts and parts["type"]
    if parts is None or kind not in (None, "f", "%", "d"):
        raise Refusal(spec, FORMATS)
    if kinds.kind(state, node) == "string":
        raise Refusal(spec, "a format spec here formats a number: the engine cannot count a "
                            "string's characters to pad it; pad text in an effect")
    if kind in (None, "d") and parts["precision"] is not None:
        raise Refusal(spec, "an integer takes no precision: `{n:d}`, or `{x:.2f}` for decimals")
    if kind in (None, "d") and kinds.number_type(state, node) == "float":
        raise Refusal(spec, "this is a float: an integer format takes an int; give it "
                            "decimals, `{x:.0f}`")
    if kind is None and kinds.number_type(state, node) != "int":
        raise Refusal(spec, "a format without a type writes a number the compiler sees is an "
                            "int; give the type, `{x:>8.2f}` or `{n:>5d}`")
    value = expressions.expr(state, node)
    if kind == "%":
        value = {"k": "binary", "op": "mul", "left": value, "right": {"k": "number", "v": 100}}
    digits = -1 if kind in (None, "d") else int(parts["precision"] or DEFAULT_PRECISION)
    plain = not any(parts[name] for name in ("align", "sign", "zero", "width", "group"))
    if plain and kind != "d":
        # The cheaper helper: nothing to pad, nothing to group.
        fixed = backend_helper("format_fixed", value, {"k": "number", "v": digits})
        return fixed if kind == "f" else {"k": "binary", "op": "add", "left": fixed,
                                          "right": {"k": "string", "v": "%"}}
    fill = parts["fill"] or ("0" if parts["zero"] else " ")
    align = parts["align"] or ("=" if parts["zero"] else ">")
    if fill == "0" and align == "=" and parts["group"]:
        raise Refusal(spec, "zero padding with a thousands separator is not supported: Python "
                            "groups the zeros too; pad with spaces, `{x:>12,.2f}`")
    plus = "" if parts["sign"] in (None, "-") else parts["sign"]
    # The width left for the sign and the integer digits.
    width = int(parts["width"] or 0) - (kind == "%") - (digits + 1 if digits > 0 else 0) - len(plus)
    return backend_helper("format_number", value, {"k": "number", "v": digits},
                          {"k": "number", "v": max(width, 0)},
                          {"k": "string", "v": parts["group"] or ""}, {"k": "string", "v": plus},
                          fill_runs(state, spec, fill, width),
                          {"k": "number", "v": {"<": 0, "^": 0.5}.get(align, 1)},
                          {"k": "bool", "v": align == "="},
                          {"k": "string", "v": "%" if kind == "%" else ""})


def fill_runs(state, node, fill, width):
    """The runs of `fill` of each length up to `width`: one list for each
    fill character, as long as the program's widest use of it needs, built
    once per execution, so that padding takes one read. None when nothing
    is padded."""
    if width <= 0:
        return {"k": "null"}
    runs = state.fills.get(fill)
    if runs is None:
        runs = state.fills[fill] = {"binding": state.new_binding(), "span": state.span(node),
                                    "value": {"k": "array", "elements": []}}
        state.constants.append(runs)
    elements = runs["value"]["elements"]
    elements.extend({"k": "string", "v": fill * count} for count in range(len(elements), width + 1))
    return {"k": "binding", "binding": runs["binding"]}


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
