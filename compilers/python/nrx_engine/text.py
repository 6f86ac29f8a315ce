"""Numbers and text: f-strings, `str`, `round`, `abs` and the functions of
`math`, each a helper of the back end."""

import ast
import re

from nrx_engine import calls, expressions, helpers, kinds, library, messages
from nrx_engine.refusals import Refusal


def backend_helper(name, *args):
    """A call of one of the back end's shared helpers."""
    return {"k": "builtin", "name": name, "args": list(args)}


def lower_formatted_string(state, node):
    """An f-string: its parts joined with `+`; each field refused on its own."""
    parts = []
    for value in node.values:
        if isinstance(value, ast.Constant):
            parts.append({"k": "string", "v": value.value})
        else:
            parts.append(expressions.guarded(state, value, lower_field))
    if not parts:
        return {"k": "string", "v": ""}
    joined = parts[0]
    for part in parts[1:]:
        joined = {"k": "binary", "op": "add", "left": joined, "right": part}
    return joined


def lower_field(state, value):
    """One field of an f-string, `{x}` or `{x:format}`."""
    if value.conversion not in (-1, ord("s")):
        raise Refusal(value.value, messages.CONVERSION)
    spec = value.format_spec
    if spec is None or not spec.values:  # `{x:}` is `{x}`
        return as_text(state, value.value)
    if value.conversion != -1:
        raise Refusal(value.value, messages.SPEC_OF_TEXT)
    return lower_number_format(state, value.value, spec)


# Python's format spec, as far as numbers here take it.
SPEC = re.compile(r"(?:(?P<fill>.)?(?P<align>[<>=^]))?(?P<sign>[-+ ])?(?P<zero>0)?"
                  r"(?P<width>\d+)?(?P<group>[,_])?(?:\.(?P<precision>\d+))?(?P<type>[a-zA-Z%])?",
                  re.DOTALL)
# Digits Python gives `f` and `%` without a precision.
DEFAULT_PRECISION = 6


def lower_number_format(state, node, spec):
    """`{x:format}` of a number: fixed-point (`f`, `%`) and integer (`d`, or
    no type for an int the compiler sees), with fill, alignment, sign, width
    and a thousands separator."""
    text = spec.values[0].value if len(spec.values) == 1 and isinstance(
        spec.values[0], ast.Constant) else None
    parts = SPEC.fullmatch(text) if text is not None else None
    kind = parts and parts["type"]
    # Refused at the field itself: Python's parser places a field's format at
    # the start of the whole f-string, which would point at the wrong column.
    if parts is None or kind not in (None, "f", "%", "d"):
        raise Refusal(node, messages.FORMATS)
    seen = kinds.kind(state, node)
    if seen == "string":
        raise Refusal(node, messages.TEXT_PAD)
    source = ast.unparse(node)
    if kind in (None, "d") and parts["precision"] is not None:
        raise Refusal(node, messages.int_precision(source, parts["precision"]))
    number = kinds.number_type(state, node)
    if kind in (None, "d") and number == "float":
        untyped = text if kind is None else text[:-1]
        raise Refusal(node, messages.float_as_int(source, untyped))
    if kind is None and seen is None:
        raise Refusal(node, messages.unseen_format(source, text))
    if kind is None and number != "int":
        raise Refusal(node, messages.untyped_format(source, text))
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
        raise Refusal(node, messages.ZERO_GROUPS)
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


def as_text(state, node, unseen="refuse"):
    """`str(x)`. The engine cannot tell a string from a number at run
    time, so the compiler decides by what it sees: a string as it is,
    None and booleans by name, an int in decimal (the back end's helper
    refuses a fraction), a float refused. A value it cannot see is refused,
    with the annotation that says what it is; with `unseen` "keep" it is
    taken as it stands (the message of a `raise`, which is not joined)."""
    kind = kinds.kind(state, node)
    if kind is None and unseen == "keep":
        return expressions.expr(state, node)
    if kind is None:
        shape = kinds.shape(state, node)
        if shape is not None:
            raise Refusal(node, messages.container_text(shape))
        raise Refusal(node, unseen_text(node))
    if kind == "number" and kinds.number_type(state, node) == "float":
        # Python writes a float's shortest digits, which the helpers cannot.
        raise Refusal(node, messages.FLOAT_TEXT)
    if kind == "none":
        return {"k": "string", "v": "None"}
    if kind == "bool":
        return {"k": "cond", "test": expressions.test(state, node),
                "then": {"k": "string", "v": "True"}, "else": {"k": "string", "v": "False"}}
    if kind == "number":
        return backend_helper("int_to_string", expressions.expr(state, node))
    return expressions.expr(state, node)


def unseen_text(node):
    """The refusal of the text of `node`, a value the compiler cannot see:
    the annotation that would say what it is, written where it fits."""
    source = ast.unparse(node)
    if isinstance(node, ast.Name):
        way = messages.annotate_name(source)
    elif isinstance(node, ast.Attribute):
        way = messages.annotate_field(node.attr)
    else:
        way = messages.annotate_value(suggested_name(node), source)
    return messages.unseen_text(source, way)


def suggested_name(node):
    """A name for the value `node` gives: the key it is read by, when that
    is one."""
    if isinstance(node, ast.Subscript) and isinstance(node.slice, ast.Constant) \
            and isinstance(node.slice.value, str) and node.slice.value.isidentifier():
        return node.slice.value
    return "value"


def lower_str(state, node, args):
    return as_text(state, args[0])


def lower_int(state, node, args):
    """`int(x)` of a number: its fraction cut off, as `math.trunc` does."""
    x, = args
    if kinds.is_text(state, x):
        raise Refusal(node, messages.INT_TEXT)
    value = expressions.expr(state, x)
    if kinds.kind(state, x) != "number":
        # A boolean is 1 or 0 to `+`, which the helper's comparisons do not take.
        value = {"k": "binary", "op": "add", "left": value, "right": helpers.num(0)}
    return backend_helper("trunc", value)


def lower_round(state, node, args):
    x, digits = args
    if digits is None or (isinstance(digits, ast.Constant) and digits.value is None):
        return backend_helper("round", expressions.expr(state, x))
    return backend_helper("round_digits", expressions.expr(state, x),
                          expressions.expr(state, digits))


def lower_abs(state, node, args):
    return backend_helper("abs", expressions.expr(state, args[0]))


def lower_math_call(state, node, name):
    """`math.floor(x)`, or `floor(x)` imported from `math`."""
    function = library.math_function(name)
    if function is None:
        raise Refusal(node, messages.math_missing(name, library.math_names()))
    return function.lower(state, node, calls.checked_arguments(node, function.args,
                                                                f"`math.{name}`"))


def math_helper(name):
    """The lowering of `math.name(x)`: the back end's helper of that name."""
    def lower(state, node, args):
        return backend_helper(name, expressions.expr(state, args[0]))
    return lower
