"""Refusals: the exception that carries one, and the texts that several
phases share, gathered so that a reader sees them at once.

A phase raises `Refusal` at the construct it cannot compile; the statement or
expression around it notes the refusal and lowering goes on, so that a file is
refused for all its faults at once.
"""

import ast


class Refusal(Exception):
    """A construct outside the subset, at `node` (None: the top of the file)."""

    def __init__(self, node, message):
        super().__init__(message)
        self.node = node
        self.message = message


# How a refused construct is named in its message.
CONSTRUCTS = {
    ast.SetComp: "set comprehensions", ast.Set: "sets", ast.Tuple: "tuples",
    ast.NamedExpr: "assignment expressions (`:=`)", ast.Starred: "starred expressions",
    ast.Yield: "`yield` expressions", ast.YieldFrom: "`yield from` expressions", ast.Slice: "slices",
    ast.ClassDef: "classes", ast.With: "`with` statements",
    ast.AsyncWith: "`async with` statements", ast.AsyncFor: "`async for` loops",
    ast.Delete: "`del` statements", ast.Assert: "`assert` statements",
    ast.Global: "`global` declarations",
    ast.Import: "imports inside functions", ast.ImportFrom: "imports inside functions",
}
if hasattr(ast, "TryStar"):
    CONSTRUCTS[ast.TryStar] = "`except*` handlers"


def refuse_construct(node):
    name = CONSTRUCTS.get(type(node), f"`{type(node).__name__}` nodes")
    return Refusal(node, f"{name} are not supported")


def operator_text(op):
    return {
        ast.BitAnd: "&", ast.BitOr: "|", ast.BitXor: "^", ast.LShift: "<<", ast.RShift: ">>",
        ast.MatMult: "@", ast.Invert: "~", ast.UAdd: "+", ast.In: "in", ast.NotIn: "not in",
    }.get(type(op), type(op).__name__)


# What does work where a Python program cannot work on text: a Python
# effect's callback cannot see the program's values (it gives the value it
# gave when compiled), so text work has no way in here.
NO_TEXT_WORK = ("and a Python effect cannot do it for the program, since its callback cannot "
                "see the program's values (it gives the value it gave when compiled): shape the "
                "text before it is sent as input, or write this program in TypeScript or Rust, "
                "whose effects receive their inputs")

# Why a program cannot import a module people reach for, and what to do instead.
MODULE_HINTS = {
    "re": "regular expressions are not available: the engine's only text operations are `+` "
          "and `==`, " + NO_TEXT_WORK,
    "datetime": "a program reads no clock, so that a replay gives the same result: take the "
                "time from the program's arguments or an event's payload "
                "(`await wait_for_event(...)`)",
    "time": "a program reads no clock, so that a replay gives the same result: take the time "
            "from the program's arguments or an event's payload, and wait with "
            "`await sleep(...)`",
    "random": "a program must give the same result when it is replayed: take random numbers "
              "from the program's arguments or an event's payload",
}


def import_refusal(module):
    """The refusal of an import of `module` (None: a relative import)."""
    if module == "asyncio":
        return ASYNCIO
    hint = MODULE_HINTS.get((module or "").partition(".")[0])
    return "programs may import only from `norvane`" + (f": {hint}" if hint else "")


ASYNCIO = ("from `asyncio`, programs use `gather`, awaited: `await asyncio.gather(effect(...), "
           "...)` (`import asyncio`, or `from asyncio import gather`)")


# What to write instead of a Python built-in that programs do not have.
BUILTIN_HINTS = {
    "print": "a program has nowhere to print; return the value, or pass it to an effect as its "
             "input",
    "repr": "values do not become text here; keep the value in the result",
    "float": "numbers are doubles already: use the number itself (`int(x)` cuts off its "
             "fraction); text does not become a number here, " + NO_TEXT_WORK,
    "bool": "test the value itself (`if x:`) or compare it (`x != 0`)",
    "dict": "write a dict literal (`{}`) and set its members (`d[\"key\"] = value`)",
    "reversed": "walk the list by index: `for i in range(len(xs) - 1, -1, -1)`",
    "map": "write a list comprehension: `[f(x) for x in xs]`",
    "filter": "write a list comprehension: `[x for x in xs if test(x)]`",
    "isinstance": "values carry no classes here; compare with a value instead (`x is None`, "
                  "`x == []`)",
    "type": "values carry no classes here; compare with a value instead (`x is None`, "
            "`x == []`)",
    "open": "a program reads no files: pass what it needs as its input",
    "input": "a program reads its arguments and events, not a terminal: "
             "`await wait_for_event(...)`",
}

# What to write instead of a method call, by the method's name.
LIST_ONLY_APPEND = ("lists offer `append`, `pop` and `sort` here; build a new list with a "
                    "comprehension or a `for` loop")
UNKNOWN_KEYS = ("the engine cannot list a dict's keys: `.{name}()` works on a dict whose keys "
                "the compiler knows (a module constant or a dict literal); else keep the keys in "
                "a list of their own")
TEXT_IN_EFFECT = ("strings have no methods here: only `+` joins them and `==` compares them, "
                  + NO_TEXT_WORK)
METHOD_HINTS = {
    "append": "`append` gives nothing back: call `items.append(x)` as a statement of its own",
    "get": "the engine reads a member by a constant name only: write `d.get(\"key\")` or "
           "`d.get(\"key\", default)`; a key computed at run time reads a module constant dict "
           "whose keys the compiler knows (`PRICES.get(sku, 0)`), or compare it with each name "
           "(`if kind == \"a\": ... elif kind == \"b\": ...`)",
    "keys": UNKNOWN_KEYS.format(name="keys"),
    "values": UNKNOWN_KEYS.format(name="values"),
    "items": UNKNOWN_KEYS.format(name="items"),
    "update": "set each member: `d[\"key\"] = value`",
    "setdefault": "test the member, then set it: `if \"key\" not in d: d[\"key\"] = value`",
    "extend": "append each item: `for x in more: items.append(x)`",
    "copy": "copy a list with `list(xs)`; build a dict anew with its keys written out",
    "insert": LIST_ONLY_APPEND, "remove": LIST_ONLY_APPEND,
    "clear": LIST_ONLY_APPEND, "reverse": LIST_ONLY_APPEND,
    "index": LIST_ONLY_APPEND, "count": LIST_ONLY_APPEND,
    "upper": TEXT_IN_EFFECT, "lower": TEXT_IN_EFFECT, "strip": TEXT_IN_EFFECT,
    "lstrip": TEXT_IN_EFFECT, "rstrip": TEXT_IN_EFFECT, "split": TEXT_IN_EFFECT,
    "join": TEXT_IN_EFFECT, "replace": TEXT_IN_EFFECT, "format": TEXT_IN_EFFECT,
    "startswith": TEXT_IN_EFFECT, "endswith": TEXT_IN_EFFECT, "find": TEXT_IN_EFFECT,
    "title": TEXT_IN_EFFECT, "capitalize": TEXT_IN_EFFECT, "zfill": TEXT_IN_EFFECT,
    "encode": TEXT_IN_EFFECT, "isdigit": TEXT_IN_EFFECT,
}


def method_hint(name):
    """The refusal of a call of the method `name`."""
    hint = METHOD_HINTS.get(name)
    if hint is None:
        return (f"method calls are not supported: `.{name}()` is not one programs have here "
                "(lists have `append`, `pop` and `sort`, dicts `get`, `keys`, `values` and "
                "`items`, dataclasses their own methods)")
    return f"`.{name}()` is not supported: {hint}"


RUN_TIME_KEY = ("the engine reads and sets a member by a constant name only (`d[\"key\"]`): a "
                "key computed at run time reads a module constant dict whose keys the compiler "
                "knows (`PRICES[sku]`, `PRICES.get(sku, 0)`, `sku in PRICES`); else compare it "
                "with each name (`if kind == \"a\": ... elif kind == \"b\": ...`)")
ORDERED_LISTS = ("`<` and `>` compare numbers only here, not lists or tuples: compare the items "
                 "with a chain of comparisons (`a[0] < b[0] or (a[0] == b[0] and a[1] < b[1])`), "
                 "or sort by a tuple key (`sorted(xs, key=lambda t: (t[\"p\"], t[\"n\"]))`)")
FORMATS = ("the format specs here are of numbers: fill, alignment, sign, width, `,` or `_`, "
           "and the types `f`, `%` and `d` (`{x:.2f}`, `{x:,.2f}`, `{x:.1%}`, `{n:05d}`, "
           "`{x:>10.2f}`); return the number and format it where the result is read")
TEXT_PAD_SHORT = "text cannot be padded here (the engine cannot count a string's characters)"
TEXT_PAD = f"a format spec here formats a number: {TEXT_PAD_SHORT}, {NO_TEXT_WORK}"
FLOAT_TEXT = ("a float becomes text only with a fixed number of decimals here, `f\"{x:.2f}\"`: "
              "`str(x)` and `{x}` would need its shortest digits, which the engine cannot write")
CONTAINER_TEXT = ("a {shape} becomes text here only through its items: Python writes its repr, "
                  "which the engine cannot; add the text of each item in a loop")


def class_equality(operator):
    """The refusal of a comparison that may meet dataclass instances of two classes."""
    return (f"`{operator}` may compare a dataclass instance here with a value of another class: "
            "the engine's values carry no classes, so an instance would equal a dict, or an "
            "instance of another class, with the same members; compare fields the compiler sees "
            "are numbers or text (`a.sku == b.sku`, fields annotated `int`, `float`, `str` or "
            "`bool`)")


SORT_TEXT = ("a sort compares numbers only: `<` and `>` do not compare strings here; sort by "
             "a number (`key=lambda x: x[\"price\"]`); strings cannot be ordered here, "
             + NO_TEXT_WORK)
UNORDERED_TEXT = "strings cannot be ordered here, " + NO_TEXT_WORK
TEXT_ORDER = "`<` and `>` compare numbers only: " + UNORDERED_TEXT
