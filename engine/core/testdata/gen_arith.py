#!/usr/bin/env python3
"""Writes arith_cases.tsv, the arithmetic, comparison and equality cases that
arith_table_test.cpp runs through the engine.

Rows marked node or python3 take their expected value from evaluating the same
expression in that language (numbers as doubles: Python operands are floats, so
int-only behaviour such as exact big integers is out of scope). Rows marked engine
are the places where the engine departs from the language on purpose, with the
reason; their expected value is written here, or computed from the engine's own
formula where the difference is systematic (the sign of a zero remainder, node's
own pow).

Run by hand when the case list changes (needs node and python3):
    python3 engine/core/testdata/gen_arith.py > engine/core/testdata/arith_cases.tsv

Value tokens: undefined, null, true, false, [] (a new empty array), a JSON string,
or a number (NaN, Infinity, -Infinity, -0, or a decimal that reads back exactly).
Expected: a value token, "error:<text>" (the run fails with that engine error) or
"throw:<text>" (the program throws that string).
"""
import json
import math
import subprocess
import sys

JS, PY = "js", "py"
ARITH = ["Add", "Sub", "Mul", "Div", "Rem", "Pow"]
CMP = ["Lt", "Le", "Gt", "Ge"]
EQ = ["StrictEq", "StrictNeq"]
JS_OPS = {"Add": "+", "Sub": "-", "Mul": "*", "Div": "/", "Rem": "%", "Pow": "**",
          "Lt": "<", "Le": "<=", "Gt": ">", "Ge": ">=", "StrictEq": "===", "StrictNeq": "!=="}
PY_OPS = dict(JS_OPS, FloorDiv="//", StrictEq="==", StrictNeq="!=")

NUMS = ["0", "-0", "1", "-1", "2", "-2", "7", "-7", "0.5", "-1.5", "3", "Infinity", "-Infinity", "NaN"]
CMP_NUMS = ["0", "-0", "1", "-1", "Infinity", "NaN"]
# Numbers whose text the engine writes the way JavaScript does.
TEXT_NUMS = ["123", "-2.5", "0.1", "0.30000000000000004", "1e-6", "1.5e-6", "9007199254740993",
             "1e20", "123456789012345680000", "4294967295.5"]
# Numbers JavaScript writes with an exponent; the engine never does.
EXP_NUMS = ["1e21", "1e-7", "-1e-7", "5e-324", "1.7976931348623157e308", "1.5e300", "2.5e-10"]
REASONS = {
    "bool": "booleans are not numbers under the JavaScript rules",
    "plus": "+ takes two numbers or a string",
    "num": "arithmetic takes numbers only",
    "floordiv": "floor division is a Python operator",
    "cmp": "comparisons take numbers only",
    "positional": "numbers are written positionally, never with an exponent",
    "zero-sign": "a zero remainder of a negative divisor keeps the sign fmod gives it",
    "neg-false": "a boolean negates as the double 0 or 1",
    "complex": "a negative base (-0 included) to a fractional power fails; Python gives a complex number",
    "zero-neg-pow": "zero to any negative power is a ZeroDivisionError",
    "repeat": "strings do not repeat",
    "overflow": "overflow gives an infinity, not an OverflowError",
    "magnitudes": "the power of the magnitudes decides, and pow(1, NaN) is 1",
    "libm": "powers come from the C library's pow, which node's own pow can differ from in the last bit",
}


def positional(token):
    """The engine's text of a number: shortest digits, laid out without exponent."""
    x = float(token)
    digits, _, exp = repr(abs(x)).partition("e")
    whole, _, frac = digits.partition(".")
    frac = frac.rstrip("0") if frac != "0" else ""
    mantissa, point = whole + frac, len(whole) + (int(exp) if exp else 0)
    mantissa = mantissa.lstrip("0")
    point -= len(whole + frac) - len(mantissa)
    if point <= 0:
        text = "0." + "0" * -point + mantissa
    elif point >= len(mantissa):
        text = mantissa + "0" * (point - len(mantissa))
    else:
        text = mantissa[:point] + "." + mantissa[point:]
    return ("-" if x < 0 else "") + text


def num_token(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    if x.is_integer() and abs(x) < 2 ** 53:
        return str(int(x))
    return repr(x)


def string_token(s):
    return json.dumps(s, ensure_ascii=False)


def engine_rows():
    """(rules, op, left, right, expected, reason) where the engine departs on purpose."""
    rows = []
    plus = "error:unsupported + operands"
    needs_num = "error:arithmetic requires numbers"
    cmp = "error:numeric compare requires numbers"
    for left, right in [("1", "true"), ("true", "1"), ("true", "true"), ("undefined", "1"),
                        ("null", "1"), ("1", "null"), ("[]", "1"), ("1", "[]"),
                        ('"a"', "[]"), ("[]", '"a"')]:
        rows.append((JS, "Add", left, right, plus, "plus"))
    for left, right in [("true", "1"), ('"3"', "1"), ("1", '"1"'), ("null", "1"), ("1", "undefined")]:
        rows.append((JS, "Sub", left, right, needs_num, "num"))
    rows.append((JS, "Mul", "false", "2", needs_num, "bool"))
    rows.append((JS, "Pow", "2", "true", needs_num, "bool"))
    rows.append((JS, "Neg", "true", "-", needs_num, "bool"))
    rows.append((JS, "Neg", '"1"', "-", needs_num, "num"))
    for left, right in [("5", "2"), ('"a"', "1")]:
        rows.append((JS, "FloorDiv", left, right,
                     "error:floor division is not a JavaScript operator", "floordiv"))
    for op, left, right in [("Lt", "1", '"a"'), ("Le", '"a"', '"b"'), ("Gt", "true", "0"),
                            ("Ge", "null", "0"), ("Lt", "undefined", "1")]:
        rows.append((JS, op, left, right, cmp, "cmp"))
    for n in EXP_NUMS:
        rows.append((JS, "Add", '"a"', n, string_token("a" + positional(n)), "positional"))
        rows.append((JS, "Add", n, '""', string_token(positional(n)), "positional"))

    rows.append((PY, "Mul", '"a"', "2", needs_num, "repeat"))
    rows.append((PY, "Neg", "false", "-", "-0", "neg-false"))
    for op, left, right in [("Lt", "true", "2"), ("Ge", "false", "0"), ("Le", '"a"', '"b"')]:
        rows.append((PY, op, left, right, cmp, "cmp"))
    rows.append((PY, "Pow", "-1", "NaN", "1", "magnitudes"))
    for base in ["0", "-0"]:
        rows.append((PY, "Pow", base, "-Infinity", "throw:ZeroDivisionError", "zero-neg-pow"))
    rows.append((PY, "Pow", "1e308", "2", "Infinity", "overflow"))
    return rows


def complex_rows(cases):
    """Python gives a complex number for a negative base (-0 included) to a
    fractional power; the engine has none and fails."""
    rows = []
    for _, _, a, b in (c for c in cases if c[:2] == (PY, "Pow")):
        x, y = float(py_value(a)), float(py_value(b))
        if math.copysign(1, x) < 0 and math.isfinite(y) and not y.is_integer() and not (x == 0 and y < 0):
            rows.append((PY, "Pow", a, b, "error:unsupported numeric result", "complex"))
    return rows


def libm_rows(cases, results):
    """Powers are the C library's pow of the magnitude and the signed exponent
    (Python's math.pow is that pow); node computes them with its own pow,
    which can differ in the last bit."""
    rows = []
    for rules, _, a, b in (c for c in cases if c[1] == "Pow"):
        x, y = float(py_value(a)), float(py_value(b))
        if not (math.isfinite(x) and math.isfinite(y)) or y == 0 or x == 0 or (x < 0 and not y.is_integer()):
            continue
        r = math.pow(abs(x), y)
        if x < 0 and y % 2 != 0:
            r = -r
        if num_token(r) != results[(rules, "Pow", a, b)]:
            rows.append((rules, "Pow", a, b, num_token(r), "libm"))
    return rows


def zero_sign_rows(cases):
    """Python gives a zero remainder the divisor's sign; the engine does so for
    a positive divisor and keeps the sign fmod gives it for a negative one."""
    rows = []
    for _, op, a, b in (c for c in cases if c[0] == PY and c[1] == "Rem"):
        x, y = float(py_value(a)), float(py_value(b))
        if y == 0 or math.isnan(x) or math.isnan(y) or math.isinf(x):
            continue
        engine, python = math.fmod(x, y), x % y
        if engine == 0 and y > 0:
            engine = 0.0
        if engine == 0 and math.copysign(1, engine) != math.copysign(1, python):
            rows.append((PY, op, a, b, num_token(engine), "zero-sign"))
    return rows


def language_cases():
    cases = []
    for op in ARITH:
        cases += [(JS, op, a, b) for a in NUMS for b in NUMS]
        cases += [(PY, op, a, b) for a in NUMS for b in NUMS]
    cases += [(PY, "FloorDiv", a, b) for a in NUMS for b in NUMS]
    cases += [(r, "Neg", a, "-") for r in (JS, PY) for a in NUMS]
    for op in CMP:
        cases += [(r, op, a, b) for r in (JS, PY) for a in CMP_NUMS for b in CMP_NUMS]
    cases += [(JS, "Lt", "1", "2"), (PY, "Lt", "1", '"a"'), (PY, "Gt", "null", "1"), (PY, "Mul", "1e308", "10")]
    cases += [(PY, "Rem", "-4", "2"), (PY, "Pow", "-8", "3"), (JS, "Rem", "7", "-2"), (JS, "Pow", "-2", "0.5")]
    js_values = ["0", "-0", "1", "NaN", "true", "false", "null", "undefined", '"a"', '""']
    py_values = ["0", "-0", "1", "NaN", "true", "false", "null", '"a"', '""', "[]"]
    for op in EQ:
        cases += [(JS, op, a, b) for a in js_values for b in js_values]
        cases += [(PY, op, a, b) for a in py_values for b in py_values]
    for s in ['"a"', '""']:
        for v in NUMS + TEXT_NUMS + ["undefined", "null", "true", "false", '"b"']:
            cases += [(JS, "Add", s, v), (JS, "Add", v, s)]
    for a in ["true", "false"]:
        for b in ["true", "false", "1", "0.5", "0"]:
            cases += [(PY, op, a, b) for op in ["Add", "Sub", "Mul", "Div", "Rem", "FloorDiv", "Pow"]]
    cases += [(PY, "Neg", "true", "-"), (PY, "Add", '"a"', '"b"'), (PY, "Add", '"a"', "1"),
              (PY, "Add", "1", '"a"'), (PY, "Sub", '"a"', '"b"'), (PY, "Add", "null", "1"),
              (PY, "Add", "[]", "1")]
    return cases


def js_source(token):
    return "[]" if token == "[]" else "(" + token + ")"


def eval_js(cases):
    lines = []
    for _, op, a, b in cases:
        expr = f"-{js_source(a)}" if op == "Neg" else f"{js_source(a)} {JS_OPS[op]} {js_source(b)}"
        lines.append(f"() => {expr}")
    program = (
        "const cases = [\n" + ",\n".join(lines) + "\n];\n"
        "for (const f of cases) {\n"
        "  const v = f();\n"
        "  const text = typeof v === 'number' ? (Object.is(v, -0) ? '-0' : String(v)) : v;\n"
        "  console.log(JSON.stringify([typeof v, text]));\n"
        "}\n")
    out = subprocess.run(["node", "-e", program], check=True, capture_output=True, text=True).stdout
    results = []
    for line in out.splitlines():
        kind, text = json.loads(line)
        if kind == "number":
            results.append(num_token(float(text)))
        elif kind == "string":
            results.append(string_token(text))
        elif kind == "boolean":
            results.append("true" if text else "false")
        else:
            raise SystemExit(f"unexpected JavaScript result kind {kind}")
    return results


def py_value(token):
    words = {"true": True, "false": False, "null": None}
    if token == "[]":
        return []
    if token in words:
        return words[token]
    if token.startswith('"'):
        return json.loads(token)
    return float(token)


def eval_py(op, a, b):
    refusal = "error:numeric compare requires numbers" if op in CMP else "error:arithmetic requires numbers"
    try:
        x = py_value(a)
        v = -x if op == "Neg" else eval(f"x {PY_OPS[op]} y", {}, {"x": x, "y": py_value(b)})
    except ZeroDivisionError:
        return "throw:ZeroDivisionError"
    except TypeError:
        return refusal
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return num_token(float(v))
    if isinstance(v, str):
        return string_token(v)
    raise SystemExit(f"python3 gives {v!r} for {op} {a} {b}: add an engine row")


def main():
    engine = engine_rows()
    taken = {row[:4] for row in engine}
    cases = [c for c in dict.fromkeys(language_cases()) if c not in taken]
    engine += complex_rows(cases) + zero_sign_rows(cases)
    taken = {row[:4] for row in engine}
    cases = [c for c in cases if c not in taken]
    js_cases = [c for c in cases if c[0] == JS]
    results = dict(zip(js_cases, eval_js(js_cases)))
    results.update({c: eval_py(*c[1:]) for c in cases if c[0] == PY})
    engine += libm_rows(cases, results)
    taken = {row[:4] for row in engine}
    out = sys.stdout
    out.write("# rules\top\tleft\tright\texpected\tsource (generated by gen_arith.py)\n")
    for case in (c for c in cases if c not in taken):
        source = "node" if case[0] == JS else "python3"
        out.write("\t".join(case) + f"\t{results[case]}\t{source}\n")
    for rules, op, a, b, expected, reason in engine:
        out.write(f"{rules}\t{op}\t{a}\t{b}\t{expected}\tengine: {REASONS[reason]}\n")


if __name__ == "__main__":
    main()
