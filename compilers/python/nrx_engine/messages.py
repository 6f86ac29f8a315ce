"""Every text the Python front end refuses a program with, and the hints that
name what to write instead, gathered so that a reader sees them at once; then
the texts of what a compiled program raises as Python raises it.

A fixed text is a constant; a text that names something of the program is a
function of it. The phases refer to them by name. This module imports
nothing, so that `callbacks`, which `norvane` loads on its own to evaluate
effect callbacks, can take its texts from here.
"""


def listing(names):
    """`a`, `b` and `c`: names in backticks, as a sentence lists them."""
    quoted = [f"`{name}`" for name in names]
    return quoted[0] if len(quoted) == 1 else f"{', '.join(quoted[:-1])} and {quoted[-1]}"


# What does work where a Python program cannot work on text: a Python
# effect's callback cannot see the program's values (it gives the value it
# gave when compiled), so text work has no way in here.
NO_TEXT_WORK = ("and a Python effect cannot do it for the program, since its callback cannot "
                "see the program's values (it gives the value it gave when compiled): shape the "
                "text before it is sent as input, or write this program in TypeScript or Rust, "
                "whose effects receive their inputs")
UNORDERED_TEXT = "strings cannot be ordered here, " + NO_TEXT_WORK


# The file as a whole.

TOO_DEEP = "the program nests too deeply to compile"
NO_ENTRY = ("no entry function: mark one `async def` with `@program` (imported with "
            "`from norvane import program`)")


def too_large(size):
    return f"the file is larger than 1 MiB ({size} bytes); split it into programs"


def invalid_syntax(reason):
    return f"invalid syntax: {reason}"


def invalid_source(reason):
    return f"invalid source: {reason}"


def more_refusals(hidden):
    return f"and {hidden} more refusals not shown"


def backend_not_started(backend, reason):
    return (f"the compiler back end `{backend}` could not be started ({reason}); set "
            "NRX_BACKEND to its path or put it on the search path")


def backend_failed(status, report):
    return f"the compiler back end failed (exit status {status}): {report}"


# How a refused construct is named in its message, by the name of its syntax node.
CONSTRUCTS = {
    "SetComp": "set comprehensions", "Set": "sets", "Tuple": "tuples",
    "NamedExpr": "assignment expressions (`:=`)", "Starred": "starred expressions",
    "Yield": "`yield` expressions", "YieldFrom": "`yield from` expressions", "Slice": "slices",
    "ClassDef": "classes", "With": "`with` statements", "AsyncWith": "`async with` statements",
    "AsyncFor": "`async for` loops", "Delete": "`del` statements",
    "Assert": "`assert` statements", "Global": "`global` declarations",
    "Import": "imports inside functions", "ImportFrom": "imports inside functions",
    "TryStar": "`except*` handlers",
}


def construct(node):
    kind = type(node).__name__
    return f"{CONSTRUCTS.get(kind, f'`{kind}` nodes')} are not supported"


# The top level: imports, constants, classes, the entry.

ASYNC_HELPER = ("only the entry function, marked `@program`, may be `async`; helpers are plain "
                "`def` functions")
SECOND_ENTRY = "only one function may be marked `@program`"
HELPER_DECORATOR = "decorators are not supported on helper functions"
TOP_LEVEL = "only imports, functions and constants may stand at the top level of a program"
ASYNCIO = ("from `asyncio`, programs use `gather`, awaited: `await asyncio.gather(effect(...), "
           "...)` (`import asyncio`, or `from asyncio import gather`)")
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


def import_refused(module):
    """The refusal of an import of `module` (None: a relative import)."""
    if module == "asyncio":
        return ASYNCIO
    hint = MODULE_HINTS.get((module or "").partition(".")[0])
    return "programs may import only from `norvane`" + (f": {hint}" if hint else "")


def not_in_norvane(name, names):
    return f"`{name}` cannot be imported from `norvane` here; programs use {', '.join(names)}"


ONE_NAME = "assign one name at a time"
TOP_UNPACK = "the top level unpacks a tuple of as many values into names: `A, B = 8, 18`"
TOP_NAME = "the top level may only name constants: `NAME = value`"
DICT_KEYS = "dict keys must be string constants"
PLAIN_VALUE = ("a module constant holds a plain value: numbers, strings, booleans, None, lists "
               "and dicts of them, arithmetic and earlier constants; compute anything else in a "
               "function")
EXCEPTION_BASE = ("an exception class derives from one exception class, "
                  "`class XError(Exception):`, with no decorator")
EXCEPTION_BODY = ("an exception class holds only `pass` or a docstring: an exception is its "
                  "message here, `raise XError(\"...\")`")
INHERITANCE = ("classes with inheritance are not supported: the engine's values carry no "
               "classes; write a `@dataclass` of its own fields, or functions over dicts")
DATACLASS_ONLY = ("only `@dataclass` classes are supported (imported with "
                  "`from dataclasses import dataclass`): their instances are dicts")
DATACLASS_BODY = "a dataclass holds annotated fields (`price: float = 0`) and methods only"
FIELD_DEFAULT = "a field's default must be a constant (a number, string, boolean or None)"
FIELD_ORDER = "a field without a default cannot follow one with a default"
METHOD_DECORATOR = "decorators are not supported on methods"
METHOD_SELF = "a method takes `self` first"


def method_taken(name):
    return (f"a method named `{name}` would be taken for the list or dict method `.{name}()`: "
            "name it otherwise")


def special_method(name):
    return f"`{name}` is not supported: a dataclass here has its fields and plain methods"


# Names, parameters and locals.

POSITIONAL_PARAMETERS = ("only positional parameters are supported (no `*args`, keyword-only "
                         "parameters or `**kwargs`)")
PARAMETER_DEFAULT = ("a parameter's default must be a constant (a number, string, boolean or "
                     "None)")


def nonlocal_parameter(name):
    return f"`{name}` is a parameter and cannot be `nonlocal`"


def no_nonlocal(name):
    return f"no enclosing function binds the nonlocal `{name}`"


def duplicate_parameter(name):
    return f"duplicate parameter `{name}`"


def not_available(name, hint):
    return f"`{name}` is not available in programs: {hint}"


def not_defined(name, builtins):
    return (f"`{name}` is not defined (programs see their own names, the names they import, "
            f"and of Python's built-ins {', '.join(builtins)} and the exceptions)")


# Statements.

ONE_TARGET = "assign one target at a time (`a = b = x` is not supported)"
UNPACK_NAMES = "unpack into names, items or members, one each: `a, b = pair`"
ATTRIBUTE_ASSIGNED = "attributes cannot be assigned: set a member with `value[\"name\"] = ...`"
LOOP_ELSE = "`else` on a loop is not supported"
FOR_UNPACK = "a `for` loop unpacks into names only"
FOR_TARGET = "a `for` loop takes a name, or names to unpack"
RANGE_UNPACKED = "the numbers of `range` cannot be unpacked"
RANGE_STEP = "the step of `range` must be a non-zero integer constant"
CASE_PATTERN = ("a `case` matches literal values only (`case 1 | 2:`, `case \"a\":`, "
                "`case None:`, `case _:`); test anything else with `if`/`elif`")
RAISE_FROM = "`raise ... from ...` is not supported"
BARE_RAISE = "a bare `raise` may only stand in an `except` block"
TRY_ELSE = "`else` on `try` is not supported"
ONE_EXCEPT = ("one `except` per `try`: the engine's exceptions are their messages, with no "
              "class to tell apart; catch them all with one, `except Exception as e:`")
EXCEPT_CLASSES = ("`except` names exception classes: Python's, or one the program defines "
                  "(`class XError(Exception): pass`)")
NESTED_DECORATOR = "decorators are not supported on nested functions"
NESTED_ASYNC = ("nested functions cannot be `async`: durable operations run in the entry "
                "function only")


def unpack_count(values, targets):
    return f"{values} values cannot be unpacked into {targets} targets"


def augmented_operator(sign):
    return f"the operator `{sign}=` is not supported"


def constant_assigned(name):
    return (f"`{name}` is a module constant: functions read it but cannot assign it; give the "
            "changing value a name of its own")


def one_message(cls):
    return (f"raise `{cls}` with one message, `raise {cls}(\"...\")`: an exception is its "
            "message here")


def except_catches_more(shown, classes, what, line):
    """The refusal of `except` classes that would catch `what`, of another class, too."""
    article = "one of " if len(classes) > 1 else "an " if classes[0][0] in "AEIOU" else "a "
    return (f"`except {shown}` is compiled only where all its `try` may raise is {article}"
            f"`{shown}`: the engine's exceptions are their messages, with no class to tell "
            f"apart, so it would also catch {what} from line {line}; catch everything with "
            "`except Exception as e:`, or move that out of the `try`")


# Expressions.

NEGATED_TEXT = "unary `-` is not defined for text: Python raises TypeError"
JOINED_TEXT = ("`+` joins two strings: Python raises TypeError for a string and a value of "
               "another kind; write the other as text first, `str(n)` or `f\"{n}\"`")
PERCENT_TEXT = ("`%` formatting of text is not supported here: write an f-string, "
                "`f\"{a} and {b}\"`")
CHAINED_MIDDLE = ("in a chained comparison the middle operands must be names, constants or "
                  "their members: assign this one to a name first")
DICT_SPREAD = "`**` in a dict literal is not supported"
SLICES = "slices are not supported"
TUPLE_KEY = "an index or a key is one value: a tuple is a list here, not a key"
TEXT_INDEX = "strings cannot be indexed here, " + NO_TEXT_WORK
ATTRIBUTES = "attributes are not supported: read a member with `value[\"name\"]`"
RUN_TIME_KEY = ("the engine reads and sets a member by a constant name only (`d[\"key\"]`): a "
                "key computed at run time reads a module constant dict whose keys the compiler "
                "knows (`PRICES[sku]`, `PRICES.get(sku, 0)`, `sku in PRICES`); else compare it "
                "with each name (`if kind == \"a\": ... elif kind == \"b\": ...`)")
ORDERED_LISTS = ("`<` and `>` compare numbers only here, not lists or tuples: compare the items "
                 "with a chain of comparisons (`a[0] < b[0] or (a[0] == b[0] and a[1] < b[1])`), "
                 "or sort by a tuple key (`sorted(xs, key=lambda t: (t[\"p\"], t[\"n\"]))`)")
TEXT_ORDER = "`<` and `>` compare numbers only: " + UNORDERED_TEXT
BIG_INTEGER = ("this integer cannot be held exactly: numbers are doubles, exact up to 2**53")


def constant_kind(kind):
    return f"{kind} constants are not supported"


def only_called(name):
    return f"`{name}` can only be called"


def only_raised(name):
    return f"`{name}` can only be raised: `raise {name}(...)`"


def module_value(module):
    return f"the module `{module}` is not a value"


def operator(sign):
    return f"the operator `{sign}` is not supported"


def text_operator(sign):
    return f"`{sign}` is not defined for text: Python raises TypeError"


def truth_before_durable(op):
    return (f"assign this value to a name first: its truth decides whether the durable "
            f"operation after `{op}` runs")


def imported_name(name):
    return f"call `{name}` by the name it is imported under: `from norvane import {name}`"


def caught_attribute(name):
    return f"an exception is its message here: write `str({name})`"


def class_equality(sign):
    """The refusal of a comparison that may meet dataclass instances of two classes."""
    return (f"`{sign}` may compare a dataclass instance here with a value of another class: "
            "the engine's values carry no classes, so an instance would equal a dict, or an "
            "instance of another class, with the same members; compare fields the compiler sees "
            "are numbers or text (`a.sku == b.sku`, fields annotated `int`, `float`, `str` or "
            "`bool`)")


# Calls and their arguments.

MODULE_CALLED = "the module `norvane` cannot be called"
STARRED = "starred arguments are not supported"


def several_classes(method, classes):
    return (f"`.{method}()` is defined by several classes ({', '.join(classes)}): values carry "
            "no classes here, so the call cannot tell them apart; give the methods different "
            "names")


def field_not_given(name):
    return f"the field `{name}` is not given a value"


def plural(count):
    return "" if count == 1 else "s"


def too_many_positional(label, most, given):
    return f"{label} takes at most {most} positional argument{plural(most)}, {given} given"


def no_keyword(label, keyword):
    return f"{label} takes no keyword argument `{keyword}` here"


def too_few(label, least):
    return f"{label} takes at least {least} argument{plural(least)}"


def positional_only(label):
    return f"{label} takes positional arguments only"


def argument_count(label, least, most, given):
    if most is None:
        wanted = f"at least {least}"
    elif least == most:
        wanted = str(least)
    else:
        wanted = f"{least} to {most}"
    return f"{label} takes {wanted} argument{'' if wanted == '1' else 's'}, {given} given"


# Built-ins, and what to write instead of those programs do not have.

LEN_TEXT = ("`len` counts a list's items here: a string's characters cannot be counted, "
            + NO_TEXT_WORK)
LEN_DICT = ("`len` counts a list's items here: the engine cannot count a dict's keys; keep the "
            "keys in a list of their own")
RANGE_LOOPED = "`range` can only be looped over: `for i in range(...)`"
IN_TEXT = ("`in` tests a list's items or a dict's keys; strings have no such operation here, "
           + NO_TEXT_WORK)
SORT_TEXT = ("a sort compares numbers only: `<` and `>` do not compare strings here; sort by "
             "a number (`key=lambda x: x[\"price\"]`); strings cannot be ordered here, "
             + NO_TEXT_WORK)
REVERSE_FLAG = "`reverse=` takes `True` or `False`"
INT_TEXT = "`int` takes a number here: text does not become a number, " + NO_TEXT_WORK
NO_PRINT = ("a program has nowhere to print; return the value, or pass it to an effect as its "
            "input")
NO_REPR = "values do not become text here; keep the value in the result"
NO_FLOAT = ("numbers are doubles already: use the number itself (`int(x)` cuts off its "
            "fraction); text does not become a number here, " + NO_TEXT_WORK)
NO_BOOL = "test the value itself (`if x:`) or compare it (`x != 0`)"
NO_DICT = "write a dict literal (`{}`) and set its members (`d[\"key\"] = value`)"
NO_REVERSED = "walk the list by index: `for i in range(len(xs) - 1, -1, -1)`"
NO_MAP = "write a list comprehension: `[f(x) for x in xs]`"
NO_FILTER = "write a list comprehension: `[x for x in xs if test(x)]`"
NO_CLASSES = ("values carry no classes here; compare with a value instead (`x is None`, "
              "`x == []`)")
NO_OPEN = "a program reads no files: pass what it needs as its input"
NO_INPUT = ("a program reads its arguments and events, not a terminal: "
            "`await wait_for_event(...)`")


def key_keyword(name):
    return f"`{name}` takes `key=` only among keyword arguments"


def extreme_arguments(name):
    return f"`{name}` takes a list, or two or more values"


def extreme_text(name):
    return f"`{name}` compares numbers only: " + UNORDERED_TEXT


def math_missing(name, names):
    return (f"`math.{name}` is not available: programs have "
            f"{', '.join(f'`math.{n}`' for n in names)}")


# Methods, and what to write instead of those programs do not have.

APPEND_VALUE = "`append` gives nothing back: call `items.append(x)` as a statement of its own"
EXTEND_VALUE = ("`extend` gives nothing back: call `items.extend(more)` as a statement of its "
                "own")
EXTEND_TEXT = ("`extend` appends a list's items here: a string's characters cannot be taken "
               "apart, " + NO_TEXT_WORK)
EXTEND_DICT = ("`extend` appends a list's items here: the engine cannot list a dict's keys; keep "
               "the keys in a list of their own")
GET_KEY = ("the engine reads a member by a constant name only: write `d.get(\"key\")` or "
           "`d.get(\"key\", default)`; a key computed at run time reads a module constant dict "
           "whose keys the compiler knows (`PRICES.get(sku, 0)`), or compare it with each name "
           "(`if kind == \"a\": ... elif kind == \"b\": ...`)")
NO_UPDATE = "set each member: `d[\"key\"] = value`"
NO_SETDEFAULT = "test the member, then set it: `if \"key\" not in d: d[\"key\"] = value`"
NO_COPY = "copy a list with `list(xs)`; build a dict anew with its keys written out"
TEXT_IN_EFFECT = ("strings have no methods here: only `+` joins them and `==` compares them, "
                  + NO_TEXT_WORK)
POP_ALONE = ("a `.pop()` stands alone here, or gives the value of an assignment or a "
             "`return`: take the item first, `item = xs.pop()`")
POP_ARGUMENTS = "`.pop()` takes at most one index, positional"


def unknown_keys(name):
    return (f"the engine cannot list a dict's keys: `.{name}()` works on a dict whose keys the "
            "compiler knows (a module constant or a dict literal); else keep the keys in a list "
            "of their own")


def lists_offer(list_methods):
    return (f"lists offer {listing(list_methods)} here; build a new list with a comprehension "
            "or a `for` loop")


def method_not_supported(name, hint):
    return f"`.{name}()` is not supported: {hint}"


def unknown_method(name, list_methods, dict_methods):
    return (f"method calls are not supported: `.{name}()` is not one programs have here "
            f"(lists have {listing(list_methods)}, dicts {listing(dict_methods)}, dataclasses "
            "their own methods)")


def pop_unnamed(way_out):
    return ("`.pop()` works here on a list named by the function that builds it: the engine "
            "cannot shorten a list, so the name is bound to a new list of the others; " + way_out)


def pop_not_built(name, way_out):
    return (f"`.pop()` works here on a list this function builds itself (a list literal or a "
            f"comprehension): the engine cannot shorten a list, so `{name}` is bound to a new "
            f"list of the others, and a list from elsewhere may be held there too; {way_out}")


def pop_handed_on(name, line, way_out):
    return (f"`.pop()` works here on a list this function keeps to itself: the engine cannot "
            f"shorten a list, so `{name}` is bound to a new list of the others, and line {line} "
            f"hands the list on, which would keep the items popped; {way_out}")


def pop_in_loop(name, way_out):
    return f"`{name}` cannot be popped inside a loop over it; {way_out}"


def pop_way_out(name):
    return (f"take the item with `{name}[-1]` and build the rest as a new list, "
            f"`{name} = [x for i, x in enumerate({name}) if i != len({name}) - 1]`")


# Comprehensions.

ASYNC_COMPREHENSION = "`async for` in a comprehension is not supported"
COMPREHENSION_UNPACK = "a comprehension unpacks into names only"
GENERATOR = ("a generator expression is supported as the argument of `sum`, `min`, `max`, "
             "`any`, `all`, `sorted` and `list`; elsewhere write a list comprehension: "
             "`[... for x in xs]`")
DICT_COMPREHENSION = ("dict comprehensions are not supported: the engine sets members by "
                      "constant names only; build the dict with its keys written out")


# Numbers and text.

CONVERSION = "only `!s` conversions are supported in f-strings"
SPEC_OF_TEXT = "a format spec here formats a number, not the text `!s` makes of it"
FORMATS = ("the format specs here are of numbers: fill, alignment, sign, width, `,` or `_`, "
           "and the types `f`, `%` and `d` (`{x:.2f}`, `{x:,.2f}`, `{x:.1%}`, `{n:05d}`, "
           "`{x:>10.2f}`); return the number and format it where the result is read")
TEXT_PAD_SHORT = "text cannot be padded here (the engine cannot count a string's characters)"
TEXT_PAD = f"a format spec here formats a number: {TEXT_PAD_SHORT}, {NO_TEXT_WORK}"
ZERO_GROUPS = ("zero padding with a thousands separator is not supported: Python groups the "
               "zeros too; pad with spaces, `{x:>12,.2f}`")
FLOAT_TEXT = ("a float becomes text only with a fixed number of decimals here, `f\"{x:.2f}\"`: "
              "`str(x)` and `{x}` would need its shortest digits, which the engine cannot write")


def int_precision(source, precision):
    return (f"an integer takes no precision: `{{{source}:d}}`, or "
            f"`{{{source}:.{precision}f}}` for decimals")


def float_as_int(source, untyped):
    return (f"this is a float: an integer format takes an int; give it decimals, "
            f"`{{{source}:{untyped}.0f}}`")


def unseen_format(source, spec):
    return (f"the compiler cannot see whether `{source}` is text or a number: "
            f"{TEXT_PAD_SHORT}, so pad text before it is sent as input; for a number give the "
            f"type, `{{{source}:{spec}d}}` for an int or `{{{source}:{spec}.2f}}`")


def untyped_format(source, spec):
    return (f"a format without a type writes a number the compiler sees is an int; give the "
            f"type, `{{{source}:{spec}d}}` for an int or `{{{source}:{spec}.2f}}`")


def container_text(shape):
    return (f"a {shape} becomes text here only through its items: Python writes its repr, "
            "which the engine cannot; add the text of each item in a loop")


def unseen_text(source, way):
    return (f"the compiler cannot see whether `{source}` is text or a number, and the engine "
            f"cannot tell them apart when it runs, so it cannot write it as Python does: {way}")


def annotate_name(source):
    return (f"annotate `{source}` where it is bound (`{source}: str = ...`, or `int`), or on a "
            f"line of its own before (`{source}: str`), or as a parameter (`{source}: str`)")


def annotate_field(field):
    return f"annotate the field in its dataclass, `{field}: str` (or `int`)"


def annotate_value(name, source):
    return (f"name it with an annotation first, `{name}: str = {source}` (or `int`), and "
            f"write `{name}`")


# Durable operations.

NOT_DURABLE = "only the durable operations imported from `norvane` can be awaited"
PROGRAM_CALLED = "`program` only marks the entry function: `@program`"
GROUP_MEMBERS = ("a group takes calls of `effect`, `wait_for_event`, `sleep`, `sleep_until` and "
                 "`invoke`, not awaited")
EFFECT_KEY = "the key of an effect must be a string constant"
FAILED_EFFECT = "a failed effect"
FAILED_INVOKE = "a failed program it invokes"
FAILED_GATHER = "a failed operation of the group"
FAILED_RACE = "a failed operation of the race"


def durable_outside_entry(name):
    return f"`{name}` is a durable operation: it may only run in the entry function"


def not_awaited(name, called):
    return f"`{name}` must be awaited: `await {called}(...)`"


# What a `try` body may raise, as the refusal of an `except` by class names it.

RAISES_UNPACKING = "an unpacking of another number of values (`ValueError`)"
RAISES_AGAIN = "what the `raise` raises again"
RAISES_OTHER = "what this `raise` raises"
RAISES_KEY = "a key it lacks (`KeyError`)"
RAISES_INDEX = "an index out of range (`IndexError`)"
RAISES_NUMBER_TEXT = "a failure to write a number as text"
RAISES_KEY_FUNCTION = "what the `key` function raises"
RAISES_FUNCTION_VALUE = "what a call of a function value raises"
RAISES_MATH = "a NaN or an infinity it cannot round"
RAISES_POP = "a pop of an empty list, or by an index out of range (`IndexError`)"
RAISES_METHOD = "what this call raises"
RAISES_OPERATION = "what this operation raises"
RAISES_RECURSION = "what a recursive call raises"
RAISES_DIVISION = "a division by zero (`ZeroDivisionError`)"
RAISES_NEGATIVE_POWER = "zero to a negative power (`ZeroDivisionError`)"


def raises_class(cls):
    return f"`{cls}`"


def raises_empty(name):
    return f"the `ValueError` of `{name}` of an empty list"


def raises_bad_number(name):
    return f"what `{name}` raises for a NaN, an infinity or digits it cannot give"


def raises_in(what, function, line):
    return f"{what} in `{function}` on line {line}"


# Effect callbacks, tried at compile time.

def callback_too_slow(seconds):
    return (f"its callback did not finish within {seconds:g} seconds; it is evaluated at "
            "every compile, so it must give its value at once")


def callback_too_big(mib):
    return f"its callback needs more than {mib} MiB of memory"


CALLBACK_ENDED = "its callback could not be evaluated: the process evaluating it ended"


def callback_not_lambda(key):
    return f"effect `{key}` must use a lambda callback"


def callbacks_not_run(reason):
    return f"effect callbacks could not be evaluated: {reason}"


def callback_of(key, problem):
    return f"effect `{key}`: {problem}"


def callback_lambda(key):
    return callback_of(key, "its callback must be a lambda without parameters, `lambda: value`")


def callback_parameters(key):
    return callback_of(key, "its callback takes no parameters: it is evaluated once, when the "
                            "program is compiled, with no input; write `lambda: value`")


def callback_not_json(error):
    return f"its value cannot be written as JSON ({error})"


def callback_raised(name, text):
    return f"its callback raised {name}: {text}" if text else f"its callback raised {name}"


def callback_name(raised):
    return f"{raised}; a callback sees neither the program's names nor Python's built-ins"


# What a compiled program raises, in Python's words.

def unpack_fewer(count, got):
    return f"not enough values to unpack (expected {count}, got {got})"


def unpack_more(count):
    return f"too many values to unpack (expected {count})"


def key_error(key):
    return f"KeyError: {key!r}"


def empty_sequence(name):
    return f"{name}() arg is an empty sequence"


SEQUENCE_TIMES_FLOAT = "TypeError: can't multiply sequence by non-int of type 'float'"
