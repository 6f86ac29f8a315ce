"""Python's built-in functions and exception classes, the methods of lists
and dicts, and the functions of `math`, as far as programs have them: one
row each, holding every fact the phases need of the name.

A row with a lowering is compiled; a row without one names something people
reach for, refused with its hint. The phases ask the table and keep no lists
of names of their own: `scopes` which names are built-ins, `calls` how a call
lowers and what arguments it takes, `kinds` what a call gives, `raises` what
it may raise, `pops` and `kinds` which calls only read the list or dict they
are given, `toplevel` which names a dataclass method may not take (those of
the methods programs have).

The rows name the lowerings of the phases, whose files import one another,
so the tables are made at their first use. A phase lowering a construct
around one built-in (a `for` over `range` or `enumerate`, the items of `zip`
or `.items()` unpacked, a pop) names it there.
"""

import functools
import typing

from nrx_engine import containers, kinds, messages, raises, text


class Positional(typing.NamedTuple):
    """Positional arguments only, `least` to `most` of them (None: no bound)."""

    least: int
    most: typing.Optional[int]


class Named(typing.NamedTuple):
    """Parameters by name, given by position or by keyword; the first
    `least` are required, and `keywords_only` are given by keyword only."""

    names: tuple
    least: int
    keywords_only: tuple = ()


ONE = Positional(1, 1)
NONE = Positional(0, 0)


class Function(typing.NamedTuple):
    """A built-in function, or a function of `math`."""

    name: str
    # `lower(state, call, args)`: the IR of a call whose arguments `args` took
    # (their nodes). None: not compiled; a call is refused with `hint`.
    lower: typing.Any = None
    # The arguments a call takes, checked before `lower` runs: `Positional`,
    # `Named`, or None where the lowering checks them in words of its own.
    args: typing.Any = None
    # What `kinds.kind` sees a call gives: "number", "bool" or "string".
    kind: typing.Optional[str] = None
    # `kinds` function giving Python's type of the number a call gives.
    number: typing.Any = None
    # "list" when a call gives a new list; "iterator" when it gives an
    # iterator in Python, which is a new list here.
    gives: typing.Optional[str] = None
    # Whether `list(...)` of a call takes its list as it is, without a copy.
    fresh: bool = False
    # What a call only reads, never keeping it: a list ("list") that may be
    # popped after (`pops`), a constant dict ("dict") whose keys stay known
    # (`kinds`).
    reads: tuple = ()
    # `raises` function giving what a call may raise; None: nothing a
    # program can catch.
    raises: typing.Any = None
    # Whether a call is compiled only as what a `for` loop walks
    # (`statements`), and refused with `hint` elsewhere.
    looped: bool = False
    # What to write instead, where it is not compiled.
    hint: typing.Optional[str] = None

    @property
    def available(self):
        """Whether programs have it: a call is compiled, or looped over."""
        return self.lower is not None or self.looped


class Method(typing.NamedTuple):
    """A method of lists and dicts (or of strings, which programs do not have)."""

    name: str
    # `lower(state, call, target, args)`: the IR of a call whose value is
    # used, or None where it cannot be lowered (refused with `hint`).
    lower: typing.Any = None
    # `statement(state, call, target, args)`: the IR statements of a call
    # standing alone.
    statement: typing.Any = None
    # As a `Function`'s: the arguments, what it only reads, what it may raise.
    args: typing.Any = None
    # "list" or "dict": whose method it is, as the refusals list them.
    on: typing.Optional[str] = None
    # Whether it changes the list in place, which keeps a list the function
    # pops to itself (`pops`).
    in_place: bool = False
    reads: tuple = ()
    raises: typing.Any = None
    # What to write instead, where it is not compiled; `LISTS_OFFER`: the
    # list methods programs have.
    hint: typing.Any = None

    @property
    def available(self):
        """Whether programs have it: then a dataclass method of its name would
        be taken for it, and is refused."""
        return self.lower is not None or self.statement is not None


class ExceptionClass(typing.NamedTuple):
    """One of Python's exception classes that programs may raise and catch."""

    name: str
    parent: typing.Optional[str]
    # Whether `except` of it catches everything a `try` body raises.
    catches_all: bool = False


LISTS_OFFER = object()
# What the built-ins over lists read: a list, and a dict too.
LISTS_AND_DICTS = ("list", "dict")


@functools.cache
def functions():
    rows = [
        Function("len", containers.lower_len, ONE, kind="number", number=kinds.int_result,
                 reads=LISTS_AND_DICTS),
        Function("range", args=Positional(1, 3), looped=True, hint=messages.RANGE_LOOPED),
        Function("sum", containers.lower_sum, Named(("iterable", "start"), 1), kind="number",
                 reads=LISTS_AND_DICTS),
        Function("min", containers.lower_min, number=kinds.extreme_type, reads=LISTS_AND_DICTS,
                 raises=raises.empty_list),
        Function("max", containers.lower_max, number=kinds.extreme_type, reads=LISTS_AND_DICTS,
                 raises=raises.empty_list),
        Function("any", containers.lower_any, Named(("iterable",), 1), kind="bool",
                 reads=LISTS_AND_DICTS),
        Function("all", containers.lower_all, Named(("iterable",), 1), kind="bool",
                 reads=LISTS_AND_DICTS),
        Function("sorted", containers.lower_sorted,
                 Named(("iterable", "key", "reverse"), 1, ("key", "reverse")), gives="list",
                 fresh=True, reads=LISTS_AND_DICTS),
        Function("list", containers.lower_list_call, Named(("iterable",), 0), gives="list",
                 reads=LISTS_AND_DICTS),
        Function("enumerate", containers.lower_enumerate, Named(("iterable", "start"), 1),
                 gives="iterator", fresh=True, reads=("list",)),
        Function("zip", containers.lower_zip, Positional(1, None), gives="iterator", fresh=True,
                 reads=("list",)),
        Function("round", text.lower_round, Named(("number", "ndigits"), 1), kind="number",
                 number=kinds.rounded_type, raises=raises.bad_number),
        Function("abs", text.lower_abs, ONE, kind="number", number=kinds.argument_type),
        Function("str", text.lower_str, ONE, kind="string", raises=raises.number_text),
        Function("int", text.lower_int, ONE, kind="number", number=kinds.int_result,
                 raises=raises.bad_number),
        Function("print", hint=messages.NO_PRINT),
        Function("repr", hint=messages.NO_REPR),
        Function("float", hint=messages.NO_FLOAT),
        Function("bool", hint=messages.NO_BOOL),
        Function("dict", hint=messages.NO_DICT),
        Function("reversed", hint=messages.NO_REVERSED),
        Function("map", hint=messages.NO_MAP),
        Function("filter", hint=messages.NO_FILTER),
        Function("isinstance", hint=messages.NO_CLASSES),
        Function("type", hint=messages.NO_CLASSES),
        Function("open", hint=messages.NO_OPEN),
        Function("input", hint=messages.NO_INPUT),
    ]
    return {row.name: row for row in rows}


@functools.cache
def methods():
    rows = [
        Method("append", statement=containers.lower_append, on="list", in_place=True,
               hint=messages.APPEND_VALUE),
        Method("extend", statement=containers.lower_extend, args=ONE, on="list", in_place=True,
               hint=messages.EXTEND_VALUE),
        # Standing alone, or giving an assignment's or a `return`'s value: `pops`.
        Method("pop", containers.lower_pop_value, on="list", in_place=True,
               raises=raises.popped),
        Method("sort", containers.lower_sort,
               args=Named(("self", "key", "reverse"), 0, ("self", "key", "reverse")), on="list",
               in_place=True),
        Method("get", containers.lower_get, args=Positional(1, 2), on="dict", reads=("dict",),
               hint=messages.GET_KEY),
        Method("keys", containers.lower_keys, args=NONE, on="dict", reads=("dict",),
               hint=messages.unknown_keys("keys")),
        Method("values", containers.lower_values, args=NONE, on="dict", reads=("dict",),
               hint=messages.unknown_keys("values")),
        Method("items", containers.lower_items, args=NONE, on="dict", reads=("dict",),
               hint=messages.unknown_keys("items")),
        Method("update", hint=messages.NO_UPDATE),
        Method("setdefault", hint=messages.NO_SETDEFAULT),
        Method("copy", hint=messages.NO_COPY),
    ]
    rows += [Method(name, hint=LISTS_OFFER)
             for name in ("insert", "remove", "clear", "reverse", "index", "count")]
    rows += [Method(name, hint=messages.TEXT_IN_EFFECT)
             for name in ("upper", "lower", "strip", "lstrip", "rstrip", "split", "join",
                          "replace", "format", "startswith", "endswith", "find", "title",
                          "capitalize", "zfill", "encode", "isdigit")]
    return {row.name: row for row in rows}


@functools.cache
def math_functions():
    """The functions of `math`, each the back end's helper of its name."""
    return {name: Function(name, text.math_helper(name), ONE)
            for name in ("floor", "ceil", "trunc")}


EXCEPTIONS = {row.name: row for row in [
    ExceptionClass("BaseException", None, catches_all=True),
    ExceptionClass("Exception", "BaseException", catches_all=True),
    ExceptionClass("ValueError", "Exception"),
    ExceptionClass("TypeError", "Exception"),
    ExceptionClass("LookupError", "Exception"),
    ExceptionClass("KeyError", "LookupError"),
    ExceptionClass("IndexError", "LookupError"),
    ExceptionClass("RuntimeError", "Exception"),
    ExceptionClass("NotImplementedError", "RuntimeError"),
    ExceptionClass("ArithmeticError", "Exception"),
    ExceptionClass("ZeroDivisionError", "ArithmeticError"),
    ExceptionClass("AssertionError", "Exception"),
    ExceptionClass("OSError", "Exception"),
    ExceptionClass("TimeoutError", "OSError"),
    ExceptionClass("PermissionError", "OSError"),
]}


def function(name):
    """The row of the built-in function `name`, or None."""
    return functions().get(name)


def method(name):
    """The row of the method `name`, or None."""
    return methods().get(name)


def math_function(name):
    """The row of the function `name` of `math`, or None."""
    return math_functions().get(name)


def is_builtin(name):
    """Whether `name` is a built-in that programs have: a function or an exception class."""
    row = function(name)
    return name in EXCEPTIONS or (row is not None and row.available)


def available():
    """The names of the built-in functions programs have, in order."""
    return sorted(row.name for row in functions().values() if row.available)


def math_names():
    return sorted(math_functions())


def list_builders():
    """The built-in functions whose call gives a new list."""
    return [row.name for row in functions().values() if row.gives == "list"]


def reads(name, what):
    """Whether the built-in function `name` only reads the `what` ("list" or
    "dict") it is given."""
    row = function(name)
    return row is not None and what in row.reads


def methods_of(what):
    """The names of the methods of `what` ("list" or "dict") programs have, in order."""
    return [row.name for row in methods().values() if row.on == what and row.available]


def method_refusal(name):
    """The refusal of a call of the method `name`, where it is not compiled."""
    row = method(name)
    if row is None or row.hint is None:
        return messages.unknown_method(name, methods_of("list"), methods_of("dict"))
    hint = messages.lists_offer(methods_of("list")) if row.hint is LISTS_OFFER else row.hint
    return messages.method_not_supported(name, hint)


def parent(name):
    """The class Python's exception class `name` derives from, or None."""
    row = EXCEPTIONS.get(name)
    return row.parent if row is not None else None


def catches_all(name):
    """Whether `except` of the class `name` catches everything."""
    row = EXCEPTIONS.get(name)
    return row is not None and row.catches_all
