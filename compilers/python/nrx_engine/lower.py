"""Lowers one program file of the supported Python subset to the core IR.

Names are resolved here, the way Python resolves them: a name assigned in a
function is local to it unless declared `nonlocal`; other names are found in
the enclosing functions, then among the module's functions, constants and
`norvane` imports, as bound by the time the program runs. Every local is
declared at the top of its function; captures are the back end's business.
Anything outside the subset is refused with its place.
"""

import ast
import bisect
import builtins
import math
import re

from nrx_engine import callbacks, helpers, nesting, refused

FRONTEND = "python"
SEMANTICS = "py.subset.v1"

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

# Exception classes that `raise` may name: the engine's exceptions are plain
# values, so `raise ValueError("no")` throws the text "no".
EXCEPTIONS = {
    "Exception", "BaseException", "ValueError", "TypeError", "KeyError", "IndexError",
    "RuntimeError", "LookupError", "ArithmeticError", "ZeroDivisionError",
    "NotImplementedError", "AssertionError", "TimeoutError", "PermissionError",
}
CATCH_ALL = {"Exception", "BaseException"}
# Built-ins over lists, lowered to loops (see `helpers`).
LIST_BUILTINS = {"sum", "min", "max", "any", "all", "sorted", "list", "enumerate", "zip"}
# Built-ins over numbers and text, each a helper of the back end.
NUMBER_BUILTINS = {"round", "abs", "str"}
BUILTINS = {"len", "range"} | LIST_BUILTINS | NUMBER_BUILTINS | EXCEPTIONS

# Why a program cannot import a module people reach for, and what to do instead.
MODULE_HINTS = {
    "re": "regular expressions are not available: the engine's only text operations are `+` "
          "and `==`; match text in an effect",
    "datetime": "a program reads no clock, so that a replay gives the same result: take the "
                "time from an effect or from the program's arguments",
    "time": "a program reads no clock, so that a replay gives the same result: take the time "
            "from an effect or from the program's arguments, and wait with `await sleep(...)`",
    "random": "a program must give the same result when it is replayed: draw random numbers in "
              "an effect",
}

# What `math` offers programs: each a helper of the back end.
MATH_FUNCTIONS = {"floor", "ceil", "trunc"}

# Modules whose imports only serve type annotations, which are never compiled.
ANNOTATION_MODULES = {"__future__", "typing"}

# Numbers are doubles: an integer beyond this would silently change.
MAX_EXACT_INT = 2**53

BINARY = {
    ast.Add: "add", ast.Sub: "sub", ast.Mult: "mul", ast.Div: "div", ast.Mod: "rem",
    ast.Pow: "pow", ast.FloorDiv: "floor_div",
}
COMPARE = {
    ast.Eq: "eq", ast.NotEq: "ne", ast.Lt: "lt", ast.LtE: "le", ast.Gt: "gt", ast.GtE: "ge",
    ast.Is: "same", ast.IsNot: "not_same",
}

FLOAT_TEXT = ("`str` of a number with a fraction is not available: format it with a fixed "
              "number of decimals, `f\"{x:.2f}\"`")
SORT_TEXT = ("a sort compares numbers only: `<` and `>` do not compare strings here; sort by "
             "a number (`key=lambda x: x[\"price\"]`) or sort in an effect")

# How a refused construct is named in its message.
CONSTRUCTS = {
    ast.SetComp: "set comprehensions", ast.Set: "sets", ast.Tuple: "tuples",
    ast.NamedExpr: "assignment expressions (`:=`)", ast.Starred: "starred expressions",
    ast.Yield: "`yield`", ast.YieldFrom: "`yield from`", ast.Slice: "slices",
    ast.ClassDef: "classes", ast.With: "`with` statements",
    ast.AsyncWith: "`async with` statements", ast.AsyncFor: "`async for` loops",
    ast.Delete: "`del` statements", ast.Assert: "`assert` statements",
    ast.Global: "`global` declarations",
    ast.Import: "imports inside functions", ast.ImportFrom: "imports inside functions",
}
if hasattr(ast, "TryStar"):
    CONSTRUCTS[ast.TryStar] = "`except*` handlers"

DICT_TRUTH = ("a dict is always true here: the engine cannot count its keys; compare it with `{}` "
              "(`d != {}`) or test a member (`\"key\" in d`)")

# What to write instead of a Python built-in that programs do not have.
BUILTIN_HINTS = {
    "print": "a program has nowhere to print; return the value, or pass it to an effect as its "
             "input",
    "repr": "values do not become text here; keep the value in the result",
    "int": "numbers are doubles; `x // 1` rounds one down, and text becomes a number in an "
           "effect",
    "float": "numbers are doubles already, and text becomes a number in an effect",
    "bool": "test the value itself (`if x:`) or compare it (`x != 0`)",
    "dict": "write a dict literal (`{}`) and set its members (`d[\"key\"] = value`)",
    "reversed": "walk the list by index: `for i in range(len(xs) - 1, -1, -1)`",
    "map": "write a list comprehension: `[f(x) for x in xs]`",
    "filter": "write a list comprehension: `[x for x in xs if test(x)]`",
    "isinstance": "values carry no classes here; compare with a value instead (`x is None`, "
                  "`x == []`)",
    "type": "values carry no classes here; compare with a value instead (`x is None`, "
            "`x == []`)",
    "open": "files belong in an effect",
    "input": "a program reads its arguments and events, not a terminal: "
             "`await wait_for_event(...)`",
}

# What to write instead of a method call, by the method's name.
LIST_ONLY_APPEND = ("lists offer only `append` and `sort` here; build a new list with a "
                    "comprehension or a `for` loop, or do this in an effect")
UNKNOWN_KEYS = ("the engine cannot list a dict's keys: `.{name}()` works on a dict whose keys "
                "the compiler knows (a module constant or a dict literal); else keep the keys in "
                "a list of their own")
TEXT_IN_EFFECT = "strings have no methods here: only `+` joins them; work on text in an effect"
METHOD_HINTS = {
    "append": "`append` gives nothing back: call `items.append(x)` as a statement of its own",
    "get": "the engine reads a member by a constant name only: write `d.get(\"key\")` or "
           "`d.get(\"key\", default)`",
    "keys": UNKNOWN_KEYS.format(name="keys"),
    "values": UNKNOWN_KEYS.format(name="values"),
    "items": UNKNOWN_KEYS.format(name="items"),
    "update": "set each member: `d[\"key\"] = value`",
    "setdefault": "test the member, then set it: `if \"key\" not in d: d[\"key\"] = value`",
    "extend": "append each item: `for x in more: items.append(x)`",
    "copy": "build the copy in a `for` loop with `append`",
    "pop": LIST_ONLY_APPEND, "insert": LIST_ONLY_APPEND, "remove": LIST_ONLY_APPEND,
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
        return (f"method calls are not supported: `.{name}()` belongs in an effect "
                "(`items.append(x)` is one, as a statement of its own)")
    return f"`.{name}()` is not supported: {hint}"


def backend_helper(name, *args):
    """A call of one of the back end's shared helpers."""
    return {"k": "builtin", "name": name, "args": list(args)}


def import_refusal(module):
    """The refusal of an import of `module` (None: a relative import)."""
    hint = MODULE_HINTS.get((module or "").partition(".")[0])
    return "programs may import only from `norvane`" + (f": {hint}" if hint else "")


class Refusal(Exception):
    """A construct outside the subset, at `node` (None: the top of the file)."""

    def __init__(self, node, message):
        super().__init__(message)
        self.node = node
        self.message = message


# Larger sources are refused before they are read further: everything below
# costs time and memory in proportion to the source.
MAX_SOURCE_BYTES = 1 << 20

# Lowering, and writing the IR, recurse a few frames per level of nesting,
# which `nesting` bounds.
RECURSION_LIMIT = 20 * nesting.LIMIT + 1000


def lower(source, filename):
    """The core IR document of one program file, as plain JSON data."""
    size = len(source.encode("utf-8", "surrogatepass"))
    if size > MAX_SOURCE_BYTES:
        raise refused(filename, [(1, 1, f"the file is larger than 1 MiB ({size} bytes); split it "
                                        "into programs")])
    module = parse(source, filename)
    spans = Spans(re.split(r"\r\n|\r|\n", source))
    deep, named = nesting.too_deep(module)
    lowering = Module(module, spans, deep, named)
    functions = lowering.lower()
    found = [(refusal.node, refusal.message) for refusal in lowering.refusals]
    if not deep:
        # A callback too deep to compile is refused above already.
        found += callbacks.check(module, filename)
    if found:
        raise refused(filename, [tuple(spans.start(node)) + (message,) for node, message in found])
    document = {
        "ir_version": 1,
        "frontend": FRONTEND,
        "semantics": SEMANTICS,
        "file": filename,
        "functions": functions,
    }
    if lowering.constants:
        document["constants"] = lowering.constants
    return document


def parse(source, filename):
    """The module `source` holds; what Python cannot parse is refused with its place."""
    try:
        return ast.parse(source, filename)
    except SyntaxError as error:
        if error.lineno:
            place = (error.lineno, max(error.offset or 1, 1))
        else:
            place = nul_place(source)
        raise refused(filename, [place + (f"invalid syntax: {error.msg}",)]) from None
    except ValueError as error:  # a NUL character in the source
        raise refused(filename, [nul_place(source) + (f"invalid source: {error}",)]) from None
    except (MemoryError, RecursionError):
        # Python's parser gives up on deep nesting without saying where.
        raise refused(filename, [nesting.place_from_tokens(source) + (nesting.MESSAGE,)]) from None


def nul_place(source):
    """The place of the first NUL character, else the top of the file."""
    at = source.find("\0")
    if at < 0:
        return (1, 1)
    before = re.split(r"\r\n|\r|\n", source[:at])
    return (len(before), len(before[-1]) + 1)


class Spans:
    """Node places with 1-based columns counted in characters (the parser counts bytes)."""

    def __init__(self, lines):
        self.lines = lines
        # For each line that is not ASCII, the column of each of its bytes.
        self.columns = {}

    def column(self, line, offset):
        text = self.lines[line - 1] if 0 < line <= len(self.lines) else ""
        if text.isascii():
            return offset + 1
        table = self.columns.get(line)
        if table is None:
            table = []
            for index, char in enumerate(text):
                table.extend([index + 1] * len(char.encode("utf-8", "surrogatepass")))
            table.append(len(text) + 1)
            self.columns[line] = table
        return table[min(offset, len(table) - 1)]

    def of(self, node):
        end_line = getattr(node, "end_lineno", None) or node.lineno
        end_offset = getattr(node, "end_col_offset", None)
        if end_offset is None:
            end_offset = node.col_offset
        return [
            node.lineno,
            self.column(node.lineno, node.col_offset),
            end_line,
            self.column(end_line, end_offset),
        ]

    def start(self, node):
        """(line, column) where `node` starts; the top of the file for None."""
        if getattr(node, "lineno", None) is None:
            return (1, 1)
        return (node.lineno, self.column(node.lineno, node.col_offset))


def refuse_construct(node):
    name = CONSTRUCTS.get(type(node), f"`{type(node).__name__}` nodes")
    return Refusal(node, f"{name} are not supported")


class Module:
    """The top level: imports, functions and constants; one `@program` entry."""

    def __init__(self, module, spans, deep=(), named=()):
        self.module = module
        self.spans = spans
        # Name to what the module binds to it once it has run: ("function", id),
        # ("constant", node), ("shared", (binding, value node)) for a list or
        # dict built once per execution, ("norvane", name), ("module", None), or
        # ("refused", None) for a definition refused already.
        self.names = {}
        self.constants = []  # the IR of the shared constants, in source order
        self.classes = {}  # constructor id to the dataclass's [(field, default node)]
        self.fields = set()  # the field names of the program's dataclasses
        self.methods = {}  # method name to [(class name, function id)]
        self.helpers = {}  # helper key (or id) to IR, in order of first use
        self.bindings = 0
        self.functions = []  # (id, node, is_entry), in source order
        self.shapes = Shapes(module)
        # Constructs nested past the limit: never lowered, and refused once for
        # each construct they are part of.
        self.deep = {id(node) for node in deep}
        self.named = {id(node) for node in named}
        self.refusals = []

    def new_binding(self):
        self.bindings += 1
        return self.bindings - 1

    def refuse(self, refusal):
        """Notes a refusal; lowering goes on to find the others."""
        if refusal.message is not None:
            self.refusals.append(refusal)

    def check_depth(self, node):
        if id(node) in self.deep:
            raise Refusal(node, nesting.MESSAGE if id(node) in self.named else None)

    def lower(self):
        """The IR of the module's functions; `refusals` holds what was refused."""
        entry = None
        for statement in self.module.body:
            try:
                self.check_depth(statement)
                entry = self.top_statement(statement, entry)
            except Refusal as refusal:
                self.refuse(refusal)
        if entry is None:
            self.refuse(Refusal(None, "no entry function: mark one `async def` with `@program` "
                                      "(imported with `from norvane import program`)"))
        functions = []
        for fid, node, is_entry in self.functions:
            try:
                functions.append(self.lower_top(fid, node, is_entry))
            except Refusal as refusal:
                self.refuse(refusal)
        return functions + list(self.helpers.values())

    def hidden(self, function, key=None):
        """The id of a new hidden function, kept under `key` when given."""
        fid = len(self.functions) + len(self.helpers)
        function["id"] = fid
        self.helpers[fid if key is None else key] = function
        return fid

    def helper(self, name, span, *args):
        """The id of the hidden function `name` (a `helpers.Builder` method,
        given `args`), made at its first use."""
        key = (name,) + args
        found = self.helpers.get(key)
        if found is None:
            return self.hidden(getattr(helpers.Builder(self.new_binding, span), name)(*args), key)
        return found["id"]

    def top_statement(self, statement, entry):
        """Takes in one top-level statement; the entry found so far."""
        if isinstance(statement, ast.ImportFrom):
            self.import_from(statement)
        elif isinstance(statement, ast.Import):
            self.import_module(statement)
        elif isinstance(statement, ast.AsyncFunctionDef):
            if not self.is_entry(statement):
                self.names[statement.name] = ("refused", None)
                raise Refusal(statement, "only the entry function, marked `@program`, may be "
                                         "`async`; helpers are plain `def` functions")
            if entry is not None:
                self.names[statement.name] = ("refused", None)
                raise Refusal(statement, "only one function may be marked `@program`")
            self.add_function(statement, True)
            return statement
        elif isinstance(statement, ast.FunctionDef):
            self.add_function(statement, False)
            if statement.decorator_list:
                raise Refusal(statement.decorator_list[0], "decorators are not supported "
                                                           "on helper functions")
        elif isinstance(statement, (ast.Assign, ast.AnnAssign)):
            self.constant(statement)
        elif isinstance(statement, ast.ClassDef):
            self.names[statement.name] = ("refused", None)
            self.dataclass(statement)
        elif not (is_docstring(statement) or isinstance(statement, ast.Pass)):
            raise Refusal(statement, "only imports, functions and constants may stand at "
                                     "the top level of a program")
        return entry

    def import_from(self, statement):
        if statement.level == 0 and statement.module in ANNOTATION_MODULES:
            return
        if statement.level == 0 and statement.module == "dataclasses" \
                and [alias.name for alias in statement.names] == ["dataclass"]:
            self.names[statement.names[0].asname or "dataclass"] = ("dataclass", None)
            return
        if statement.level == 0 and statement.module == "math" \
                and all(alias.name in MATH_FUNCTIONS for alias in statement.names):
            for alias in statement.names:
                self.names[alias.asname or alias.name] = ("math", alias.name)
            return
        if statement.level != 0 or statement.module != "norvane":
            for alias in statement.names:
                self.names[alias.asname or alias.name] = ("refused", None)
            raise Refusal(statement, import_refusal(statement.module if statement.level == 0
                                                    else None))
        for alias in statement.names:
            if alias.name not in NORVANE_NAMES:
                self.names[alias.asname or alias.name] = ("refused", None)
                self.refuse(Refusal(alias, f"`{alias.name}` cannot be imported from `norvane` "
                                           f"here; programs use "
                                           f"{', '.join(sorted(NORVANE_NAMES))}"))
                continue
            self.names[alias.asname or alias.name] = ("norvane", alias.name)

    def import_module(self, statement):
        for alias in statement.names:
            if alias.name in ANNOTATION_MODULES:
                continue
            if alias.name == "math":
                self.names[alias.asname or alias.name] = ("math", None)
                continue
            if alias.name != "norvane":
                self.names[alias.asname or alias.name.partition(".")[0]] = ("refused", None)
                self.refuse(Refusal(alias, import_refusal(alias.name)))
                continue
            self.names[alias.asname or alias.name] = ("module", None)

    def is_entry(self, statement):
        if len(statement.decorator_list) != 1:
            return False
        decorator = statement.decorator_list[0]
        return (isinstance(decorator, ast.Name)
                and self.names.get(decorator.id) == ("norvane", "program"))

    def add_function(self, statement, is_entry):
        fid = len(self.functions)
        self.functions.append((fid, statement, is_entry))
        self.names[statement.name] = ("function", fid)

    def constant(self, statement):
        target = statement.targets[0] if isinstance(statement, ast.Assign) else statement.target
        if isinstance(statement, ast.Assign) and len(statement.targets) != 1:
            raise Refusal(statement, "assign one name at a time")
        if not isinstance(target, ast.Name) or statement.value is None:
            raise Refusal(statement, "the top level may only name constants: `NAME = value`")
        value = constant_value(statement.value)
        if value is not None:
            self.names[target.id] = ("constant", value)
            return
        try:
            value = self.plain_value(statement.value)
        except Refusal:
            self.names[target.id] = ("refused", None)
            raise
        binding = self.new_binding()
        self.constants.append({"binding": binding, "value": value,
                               "span": self.spans.of(statement)})
        self.names[target.id] = ("shared", (binding, statement.value))

    def plain_value(self, node):
        """The IR of a module constant's value: literals, lists and dicts of
        them, arithmetic, and the names of earlier constants."""
        value = constant_value(node)
        if value is not None:
            return value
        if isinstance(node, ast.List):
            return {"k": "array", "elements": [self.plain_value(e) for e in node.elts],
                    "span": self.spans.of(node)}
        if isinstance(node, ast.Dict):
            members = []
            for key, item in zip(node.keys, node.values):
                if not (isinstance(key, ast.Constant) and isinstance(key.value, str)):
                    raise Refusal(key if key is not None else item,
                                  "dict keys must be string constants")
                members.append({"key": key.value, "value": self.plain_value(item)})
            return {"k": "object", "members": members, "span": self.spans.of(node)}
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.Not)):
            return {"k": "unary", "op": "neg" if isinstance(node.op, ast.USub) else "not",
                    "operand": self.plain_value(node.operand), "span": self.spans.of(node)}
        if isinstance(node, ast.BinOp) and type(node.op) in BINARY:
            return {"k": "binary", "op": BINARY[type(node.op)], "left": self.plain_value(node.left),
                    "right": self.plain_value(node.right), "span": self.spans.of(node)}
        if isinstance(node, ast.Name):
            kind, what = self.names.get(node.id, (None, None))
            if kind == "constant":
                return dict(what)
            if kind == "shared":
                return {"k": "binding", "binding": what[0], "span": self.spans.of(node)}
        raise Refusal(node, "a module constant holds a plain value: numbers, strings, booleans, "
                            "None, lists and dicts of them, arithmetic and earlier constants; "
                            "compute anything else in a function")

    def dataclass(self, node):
        """A `@dataclass`: its instances are dicts of its fields, built by a
        constructor function; its methods are functions taking the dict as
        `self`."""
        if node.bases or node.keywords:
            raise Refusal(node, "classes with inheritance are not supported: the engine's values "
                                "carry no classes; write a `@dataclass` of its own fields, or "
                                "functions over dicts")
        if not (len(node.decorator_list) == 1 and isinstance(node.decorator_list[0], ast.Name)
                and self.names.get(node.decorator_list[0].id) == ("dataclass", None)):
            raise Refusal(node, "only `@dataclass` classes are supported (imported with "
                                "`from dataclasses import dataclass`): their instances are dicts")
        fields, methods = [], []
        for statement in node.body:
            if isinstance(statement, ast.AnnAssign) and isinstance(statement.target, ast.Name):
                if statement.value is not None and constant_value(statement.value) is None:
                    raise Refusal(statement.value, "a field's default must be a constant (a "
                                                   "number, string, boolean or None)")
                if fields and fields[-1][1] is not None and statement.value is None:
                    raise Refusal(statement, "a field without a default cannot follow one with "
                                             "a default")
                fields.append((statement.target.id, statement.value))
            elif isinstance(statement, ast.FunctionDef):
                if statement.decorator_list:
                    raise Refusal(statement.decorator_list[0], "decorators are not supported on "
                                                               "methods")
                if not statement.args.posonlyargs + statement.args.args:
                    raise Refusal(statement, "a method takes `self` first")
                if statement.name in ("append", "get", "keys", "values", "items", "sort"):
                    raise Refusal(statement, f"a method named `{statement.name}` would be taken "
                                             f"for the list or dict method `.{statement.name}()`: "
                                             "name it otherwise")
                if statement.name.startswith("__"):
                    raise Refusal(statement, f"`{statement.name}` is not supported: a dataclass "
                                             "here has its fields and plain methods")
                methods.append(statement)
            elif not (is_docstring(statement) or isinstance(statement, ast.Pass)):
                raise Refusal(statement, "a dataclass holds annotated fields (`price: float = 0`) "
                                         "and methods only")
        fid = len(self.functions)
        self.functions.append((fid, node, False))
        self.classes[fid] = fields
        self.names[node.name] = ("class", fid)
        self.fields.update(name for name, _ in fields)
        for method in methods:
            self.methods.setdefault(method.name, []).append((node.name, len(self.functions)))
            self.functions.append((len(self.functions), method, False))

    def constructor(self, fid, node):
        """The function that builds an instance: the fields in order, as a dict."""
        params, members = [], []
        for name, default in self.classes[fid]:
            binding = self.new_binding()
            param = {"binding": binding}
            if default is not None:
                param["default"] = constant_value(default)
            params.append(param)
            members.append({"key": name, "value": {"k": "binding", "binding": binding}})
        span = self.spans.of(node)
        return {"id": fid, "name": node.name, "params": params, "span": span,
                "body": [{"k": "return", "value": {"k": "object", "members": members},
                          "span": span}]}

    def lower_top(self, fid, node, is_entry):
        if isinstance(node, ast.ClassDef):
            return self.constructor(fid, node)
        function = Function(self, node, None, is_entry).lower()
        function["id"] = fid
        if is_entry:
            function["entry"] = True
        return function


class Shapes:
    """Where each name is bound, and to what: a list literal, a dict literal
    or anything else. A name that one function binds to list literals only,
    wherever it is bound inside that function, holds a list."""

    def __init__(self, module):
        # Name to shape to the sorted (line, offset) places that bind it so.
        self.places = {}
        taken = set()  # the names of assignments whose value is seen
        for node in ast.walk(module):
            if isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
                target = node.targets[0] if isinstance(node, ast.Assign) else node.target
                if isinstance(node, ast.Assign) and len(node.targets) != 1:
                    continue
                if not isinstance(target, ast.Name) or node.value is None:
                    continue
                shape = value_shape(node.value)
                if isinstance(node, ast.AugAssign) and not (
                        isinstance(node.op, ast.Add) and shape == "list"):
                    shape = "other"
                self.add(target.id, shape, target)
                taken.add(id(target))
            elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                if id(node) not in taken:
                    self.add(node.id, "other", node)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                self.add(node.name, "other", node)
            elif isinstance(node, ast.ExceptHandler) and node.name:
                self.add(node.name, "other", node)
            elif isinstance(node, ast.arg):
                self.add(node.arg, "other", node)
            elif isinstance(node, ast.alias):
                self.add(node.asname or node.name.partition(".")[0], "other", node)
        for shapes in self.places.values():
            for places in shapes.values():
                places.sort()

    def add(self, name, shape, node):
        place = (getattr(node, "lineno", 0), getattr(node, "col_offset", 0))
        self.places.setdefault(name, {}).setdefault(shape, []).append(place)

    def of(self, name, scope):
        """"list" or "dict" when every binding of `name` inside the function
        `scope` gives that, else None."""
        start = (scope.lineno, scope.col_offset)
        end = (scope.end_lineno, scope.end_col_offset)
        found = set()
        for shape, places in self.places.get(name, {}).items():
            if bisect.bisect_left(places, start) < bisect.bisect_right(places, end):
                found.add(shape)
        return found.pop() if len(found) == 1 and found <= {"list", "dict"} else None


def value_shape(node):
    if isinstance(node, (ast.List, ast.ListComp)):
        return "list"
    if isinstance(node, (ast.Dict, ast.DictComp)):
        return "dict"
    return "other"


def is_docstring(statement):
    return isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant)


def constant_value(node):
    """The IR constant of a literal (a negated number included), else None."""
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        inner = node.operand
        if (isinstance(inner, ast.Constant) and isinstance(inner.value, (int, float))
                and not isinstance(inner.value, bool)):
            return number(-inner.value, node)
        return None
    if not isinstance(node, ast.Constant):
        return None
    value = node.value
    if value is None:
        return {"k": "null"}
    if isinstance(value, bool):
        return {"k": "bool", "v": value}
    if isinstance(value, (int, float)):
        return number(value, node)
    if isinstance(value, str):
        return {"k": "string", "v": value}
    return None


def number(value, node):
    if isinstance(value, int):
        if abs(value) > MAX_EXACT_INT:
            raise Refusal(node, "this integer cannot be held exactly: numbers are doubles, exact "
                                "up to 2**53")
        return {"k": "number", "v": value}
    if math.isnan(value):
        return {"k": "number", "v": "NaN"}
    if math.isinf(value):
        return {"k": "number", "v": "Infinity" if value > 0 else "-Infinity"}
    if value == 0 and math.copysign(1.0, value) < 0:
        return {"k": "number", "v": "-0"}
    return {"k": "number", "v": value}


def assigned_values(function, name):
    """The values a function's own body assigns to `name` (None for a value it
    cannot see: a parameter, a loop, an augmented assignment's result)."""
    values = []
    if hasattr(function, "args"):
        arguments = function.args.posonlyargs + function.args.args
        if any(arg.arg == name for arg in arguments):
            values.append(None)
    # A lambda's body is one expression, which assigns nothing.
    body = getattr(function, "body", [])
    stack = list(body) if isinstance(body, list) else []
    while stack:
        node = stack.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)):
            continue
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(t, ast.Name) and t.id == name for t in targets):
                values.append(node.value)
        elif isinstance(node, ast.AugAssign):
            if isinstance(node.target, ast.Name) and node.target.id == name:
                values.append(ast.BinOp(ast.Name(name), node.op, node.value))
        elif isinstance(node, (ast.For, ast.comprehension, ast.ExceptHandler, ast.withitem)):
            for target in ast.walk(getattr(node, "target", None) or ast.Pass()):
                if isinstance(target, ast.Name) and target.id == name:
                    values.append(None)
            if isinstance(node, ast.ExceptHandler) and node.name == name:
                values.append(None)
        stack.extend(ast.iter_child_nodes(node))
    return values


def bindings_of(node, declared, used):
    """Adds to `declared` the bindings the IR `node` declares, and to `used`
    those it reads or assigns."""
    if isinstance(node, list):
        for item in node:
            bindings_of(item, declared, used)
        return
    if not isinstance(node, dict):
        return
    binding = node.get("binding")
    if isinstance(binding, int):
        if node.get("k") == "binding" or (node.get("k") == "for_each" and not node["declare"]):
            used.add(binding)
        else:
            declared.add(binding)
    for key, value in node.items():
        if isinstance(value, (list, dict)):
            bindings_of(value, declared, used)


def rename(node, renamed):
    """Replaces, in place, the bindings of the IR `node` that `renamed` maps."""
    if isinstance(node, list):
        for item in node:
            rename(item, renamed)
        return
    if not isinstance(node, dict):
        return
    if node.get("binding") in renamed and (node.get("k") in ("binding", "for_each")):
        node["binding"] = renamed[node["binding"]]
    for value in node.values():
        if isinstance(value, (list, dict)):
            rename(value, renamed)


def locals_of(body):
    """The names a function body binds (nested functions' own bodies excluded),
    in order of first appearance, and the names it declares `nonlocal`."""
    names, nonlocals = {}, {}
    stack = list(reversed(body))
    while stack:
        node = stack.pop()
        if isinstance(node, ast.Name):
            if isinstance(node.ctx, ast.Store):
                names.setdefault(node.id)
            continue
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names.setdefault(node.name)
            continue
        if isinstance(node, ast.Lambda):
            continue
        if isinstance(node, ast.comprehension):
            # Its target belongs to the comprehension's own scope.
            stack.extend(reversed([node.iter] + node.ifs))
            continue
        if isinstance(node, ast.ExceptHandler) and node.name:
            names.setdefault(node.name)
        elif isinstance(node, ast.Nonlocal):
            for name in node.names:
                nonlocals.setdefault(name)
        stack.extend(reversed(list(ast.iter_child_nodes(node))))
    return list(names), list(nonlocals)


class Function:
    """One function (top-level, nested `def` or `lambda`) being lowered."""

    def __init__(self, module, node, parent, is_entry=False):
        self.module = module
        self.node = node
        self.parent = parent
        self.is_entry = is_entry
        self.locals = {}  # name -> binding
        self.nonlocals = set()
        # Hidden bindings holding what each enclosing `except` caught, innermost last.
        self.handlers = []
        # The kind of a name, by (name, names being followed): a chain of
        # assignments reads each name many times.
        self.name_kinds = {}

    def lower(self):
        node = self.node
        params = self.parameters(node.args)
        if isinstance(node, ast.Lambda):
            body = [{"k": "return", "value": self.expr(node.body), "span": self.span(node.body)}]
            return {"name": "lambda", "params": params, "body": body, "span": self.span(node)}
        names, nonlocals = locals_of(node.body)
        for name in nonlocals:
            if name in self.locals:
                raise Refusal(node, f"`{name}` is a parameter and cannot be `nonlocal`")
            if self.parent is None or self.parent.lookup(name) is None:
                raise Refusal(node, f"no enclosing function binds the nonlocal `{name}`")
            self.nonlocals.add(name)
        declares = []
        for name in names:
            if name in self.locals or name in self.nonlocals:
                continue
            self.locals[name] = self.module.new_binding()
            declares.append({"k": "declare", "binding": self.locals[name], "span": self.span(node)})
        body = declares + self.block(node.body)
        if not node.body or not isinstance(node.body[-1], (ast.Return, ast.Raise)):
            # Falling off the end returns None, as in Python.
            body.append({"k": "return", "value": {"k": "null"}, "span": self.span(node)})
        return {"name": node.name, "params": params, "body": body, "span": self.span(node)}

    def parameters(self, args):
        if args.vararg or args.kwarg or args.kwonlyargs:
            raise Refusal(self.node, "only positional parameters are supported (no `*args`, "
                                     "keyword-only parameters or `**kwargs`)")
        positional = args.posonlyargs + args.args
        defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
        params = []
        for arg, default in zip(positional, defaults):
            if arg.arg in self.locals:
                raise Refusal(arg, f"duplicate parameter `{arg.arg}`")
            self.locals[arg.arg] = self.module.new_binding()
            param = {"binding": self.locals[arg.arg]}
            if default is not None:
                value = constant_value(default)
                if value is None:
                    raise Refusal(default, "a parameter's default must be a constant (a number, "
                                           "string, boolean or None)")
                param["default"] = value
            params.append(param)
        return params

    # Names.

    def lookup(self, name):
        """The binding `name` refers to from this function, or None."""
        scope = self.owner(name)
        return scope.locals[name] if scope is not None else None

    def owner(self, name):
        """The function, this one or an enclosing one, whose local `name` is, or None."""
        scope = self
        while scope is not None:
            if name not in scope.nonlocals and name in scope.locals:
                return scope
            scope = scope.parent
        return None

    def resolve(self, node):
        """What a name refers to: ("binding", id) or what the module binds."""
        binding = self.lookup(node.id)
        if binding is not None:
            return ("binding", binding)
        found = self.module.names.get(node.id)
        if found is not None:
            return found
        if node.id in BUILTINS:
            return ("builtin", node.id)
        hint = BUILTIN_HINTS.get(node.id)
        if hint is not None and hasattr(builtins, node.id):
            raise Refusal(node, f"`{node.id}` is not available in programs: {hint}")
        raise Refusal(node, f"`{node.id}` is not defined (programs see their own names, the "
                            "names they import, and of Python's built-ins "
                            f"{', '.join(sorted(BUILTINS - EXCEPTIONS))} and the exceptions)")

    # Statements.

    def span(self, node):
        return self.module.spans.of(node)

    def block(self, statements):
        """The IR of a block; a refused statement is noted and left out."""
        out = []
        for statement in statements:
            try:
                out.extend(self.statement(statement))
            except Refusal as refusal:
                self.module.refuse(refusal)
        return out

    def statement(self, node):
        """The IR statements of one statement (none for `pass` and docstrings)."""
        self.module.check_depth(node)
        method = getattr(self, "stmt_" + type(node).__name__, None)
        if method is None:
            raise refuse_construct(node)
        lowered = method(node)
        for item in lowered:
            item.setdefault("span", self.span(node))
        return lowered

    def stmt_Pass(self, node):
        return []

    def stmt_Nonlocal(self, node):
        return []

    def stmt_Expr(self, node):
        value = node.value
        if isinstance(value, ast.Constant):
            return []  # a docstring or `...`
        if (isinstance(value, ast.Call) and isinstance(value.func, ast.Attribute)
                and value.func.attr == "append" and not self.is_module(value.func.value)):
            self.module.check_depth(value)
            self.plain_arguments(value, 1, 1, "`append`")
            return [{"k": "push", "array": self.expr(value.func.value),
                     "value": self.expr(value.args[0])}]
        return [{"k": "expr", "value": self.expr(value)}]

    def stmt_Assign(self, node):
        if len(node.targets) != 1:
            raise Refusal(node, "assign one target at a time (`a = b = x` is not supported)")
        return [{"k": "assign", "target": self.target(node.targets[0]),
                 "value": self.expr(node.value)}]

    def stmt_AnnAssign(self, node):
        if node.value is None:
            return []
        return [{"k": "assign", "target": self.target(node.target),
                 "value": self.expr(node.value)}]

    def stmt_AugAssign(self, node):
        op = BINARY.get(type(node.op))
        if op is None:
            raise Refusal(node, f"the operator `{operator_text(node.op)}=` is not supported")
        return [{"k": "assign", "target": self.target(node.target),
                 "value": self.expr(node.value), "op": op}]

    def target(self, node):
        if isinstance(node, ast.Name):
            if self.module.names.get(node.id, ("",))[0] in ("constant", "shared"):
                raise Refusal(node, f"`{node.id}` is a module constant: functions read it but "
                                    "cannot assign it; give the changing value a name of its own")
            return {"k": "binding", "binding": self.resolve(node)[1], "span": self.span(node)}
        if isinstance(node, ast.Subscript):
            return self.subscript(node)
        if isinstance(node, ast.Attribute) and node.attr in self.module.fields:
            return self.expr_Attribute(node)
        if isinstance(node, ast.Attribute):
            raise Refusal(node, "attributes cannot be assigned: set a member with "
                                "`value[\"name\"] = ...`")
        if isinstance(node, (ast.Tuple, ast.List)):
            raise Refusal(node, "unpacking assignments are not supported: assign each name")
        raise refuse_construct(node)

    def stmt_If(self, node):
        lowered = {"k": "if", "test": self.test(node.test), "then": self.block(node.body)}
        if node.orelse:
            lowered["else"] = self.block(node.orelse)
        return [lowered]

    def stmt_While(self, node):
        if node.orelse:
            raise Refusal(node, "`else` on a loop is not supported")
        lowered = {"k": "while", "body": self.block(node.body)}
        if not (isinstance(node.test, ast.Constant) and node.test.value is True):
            lowered["test"] = self.test(node.test)
        return [lowered]

    def stmt_For(self, node):
        if node.orelse:
            raise Refusal(node, "`else` on a loop is not supported")
        return [self.loop(node.target, node.iter, lambda: self.block(node.body))]

    def loop(self, target_node, iterable, body):
        """A `for` over `iterable` into `target_node` (a name, or names to
        unpack each item into), whose body `body()` lowers."""
        unpack = []
        if isinstance(target_node, (ast.Tuple, ast.List)):
            names = target_node.elts
            if not all(isinstance(name, ast.Name) for name in names):
                raise Refusal(target_node, "a `for` loop unpacks into names only")
            if len(names) == 2 and self.is_builtin(iterable, "enumerate"):
                return self.enumerate_loop(names, iterable, body)
            item = self.module.new_binding()
            unpack = [{"k": "declare", "binding": item}]
            for at, name in enumerate(names):
                unpack.append({"k": "assign", "target": self.target(name),
                               "value": helpers.index(helpers.read(item), helpers.num(at)),
                               "span": self.span(name)})
            binding = item
        elif isinstance(target_node, ast.Name):
            binding = self.resolve(target_node)[1]
        else:
            raise Refusal(target_node, "a `for` loop takes a name, or names to unpack")
        target = {"k": "binding", "binding": binding, "span": self.span(target_node)}
        if self.is_builtin(iterable, "range"):
            return self.range_loop(target, iterable, unpack, body)
        lowered = {"k": "for_each", "binding": binding, "declare": bool(unpack),
                   "iterable": self.sequence(iterable)}
        lowered["body"] = unpack[1:] + body()
        if isinstance(iterable, ast.List):
            lowered["bound"] = len(iterable.elts)
        return lowered

    def enumerate_loop(self, names, call, body):
        """`for i, x in enumerate(xs, start)`: the list walked with a counter."""
        xs, start = self.arguments(call, ["iterable", "start"], 1, "`enumerate`")
        counter = self.module.new_binding()
        item = self.module.new_binding()
        index_target, item_target = self.target(names[0]), self.target(names[1])
        first = [
            {"k": "assign", "target": index_target, "value": helpers.read(counter)},
            {"k": "assign", "target": helpers.read(counter), "value": helpers.num(1), "op": "add"},
            {"k": "assign", "target": item_target, "value": helpers.read(item)},
        ]
        loop = {"k": "for_each", "binding": item, "declare": True, "iterable": self.sequence(xs)}
        loop["body"] = first + body()
        return {"k": "block", "body": [
            {"k": "declare", "binding": counter,
             "init": self.expr(start) if start is not None else helpers.num(0)},
            loop]}

    def is_builtin(self, node, name):
        """Whether `node` calls the built-in `name`."""
        return (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
                and self.resolve(node.func) == ("builtin", name))

    def range_loop(self, target, call, unpack, body):
        """`for i in range(...)`: a counted loop over hidden bindings, the bounds
        evaluated once before it, as `range` does."""
        if unpack:
            raise Refusal(call, "the numbers of `range` cannot be unpacked")
        self.plain_arguments(call, 1, 3, "`range`")
        args = call.args
        start = self.expr(args[0]) if len(args) > 1 else {"k": "number", "v": 0}
        stop = self.expr(args[1] if len(args) > 1 else args[0])
        step = 1
        if len(args) == 3:
            value = constant_value(args[2])
            if value is None or value["k"] != "number" or not isinstance(value["v"], int) \
                    or value["v"] == 0:
                raise Refusal(args[2], "the step of `range` must be a non-zero integer constant")
            step = value["v"]
        counter = self.module.new_binding()
        limit = self.module.new_binding()
        read = {"k": "binding", "binding": counter}
        init = [{"k": "declare", "binding": counter, "init": start},
                {"k": "declare", "binding": limit, "init": stop}]
        test = {"k": "binary", "op": "lt" if step > 0 else "gt", "left": read,
                "right": {"k": "binding", "binding": limit}}
        update = [{"k": "assign", "target": read, "value": {"k": "number", "v": step},
                   "op": "add"}]
        body = [{"k": "assign", "target": target, "value": read}] + body()
        return {"k": "while", "init": init, "test": test, "update": update, "body": body}

    def stmt_Match(self, node):
        """`match` over literal cases: the subject read once, then a chain of
        comparisons; `case _:` is the final `else`."""
        subject = self.module.new_binding()
        read = helpers.read(subject)
        chain = None
        for case in reversed(node.cases):
            test = self.pattern(case.pattern, read)
            if case.guard is not None:
                guard = self.test(case.guard)
                test = guard if test is None else {"k": "logical", "op": "and", "left": test,
                                                   "right": guard}
            body = self.block(case.body)
            if test is None:
                chain = body  # the cases after a wildcard are never reached
                continue
            branch = {"k": "if", "test": test, "then": body, "span": self.span(case.pattern)}
            if chain:
                branch["else"] = chain
            chain = [branch]
        return [{"k": "declare", "binding": subject, "init": self.expr(node.subject)}] + (chain or [])

    def pattern(self, pattern, subject):
        """The test of a literal pattern against the subject; None for `_`."""
        if isinstance(pattern, ast.MatchAs) and pattern.pattern is None and pattern.name is None:
            return None
        if isinstance(pattern, ast.MatchValue):
            return {"k": "binary", "op": "eq", "left": subject, "right": self.expr(pattern.value),
                    "span": self.span(pattern)}
        if isinstance(pattern, ast.MatchSingleton):
            return {"k": "binary", "op": "same", "left": subject,
                    "right": constant_value(ast.Constant(pattern.value)),
                    "span": self.span(pattern)}
        if isinstance(pattern, ast.MatchOr):
            tests = [self.pattern(option, subject) for option in pattern.patterns]
            if any(test is None for test in tests):
                return None
            result = tests[0]
            for test in tests[1:]:
                result = {"k": "logical", "op": "or", "left": result, "right": test,
                          "span": self.span(pattern)}
            return result
        raise Refusal(pattern, "a `case` matches literal values only (`case 1 | 2:`, "
                               "`case \"a\":`, `case None:`, `case _:`); test anything else "
                               "with `if`/`elif`")

    def stmt_Break(self, node):
        return [{"k": "break"}]

    def stmt_Continue(self, node):
        return [{"k": "continue"}]

    def stmt_Return(self, node):
        value = self.expr(node.value) if node.value is not None else {"k": "null"}
        return [{"k": "return", "value": value}]

    def stmt_Raise(self, node):
        if node.cause is not None:
            raise Refusal(node, "`raise ... from ...` is not supported")
        if node.exc is None:
            if not self.handlers:
                raise Refusal(node, "a bare `raise` may only stand in an `except` block")
            return [{"k": "throw", "value": {"k": "binding", "binding": self.handlers[-1]}}]
        return [{"k": "throw", "value": self.raised(node.exc)}]

    def raised(self, exc):
        """The value `raise` throws: an exception class raised with a message
        throws the message, one raised without throws its name."""
        if isinstance(exc, ast.Name) and self.resolve(exc)[0] == "builtin" and exc.id in EXCEPTIONS:
            return {"k": "string", "v": exc.id}
        if (isinstance(exc, ast.Call) and isinstance(exc.func, ast.Name)
                and exc.func.id in EXCEPTIONS and self.resolve(exc.func)[0] == "builtin"):
            self.plain_arguments(exc, 0, 1, f"`{exc.func.id}`")
            if not exc.args:
                return {"k": "string", "v": exc.func.id}
            return self.expr(exc.args[0])
        return self.expr(exc)

    def stmt_Try(self, node):
        if node.orelse:
            raise Refusal(node, "`else` on `try` is not supported")
        if len(node.handlers) > 1:
            raise Refusal(node.handlers[1], "one `except` per `try`: the engine's exceptions have "
                                            "no classes to tell apart")
        lowered = {"k": "try", "body": self.block(node.body)}
        if node.handlers:
            lowered["catch"] = self.handler(node.handlers[0])
        if node.finalbody:
            lowered["finally"] = self.block(node.finalbody)
        return [lowered]

    def handler(self, node):
        if node.type is not None and not (
                isinstance(node.type, ast.Name) and node.type.id in CATCH_ALL
                and self.resolve(node.type) == ("builtin", node.type.id)):
            raise Refusal(node.type, "only `except:` and `except Exception` are supported: the "
                                     "engine's exceptions have no classes to tell apart")
        caught = self.module.new_binding()
        body = []
        if node.name:
            body.append({"k": "assign", "span": self.span(node),
                         "target": {"k": "binding", "binding": self.lookup(node.name)},
                         "value": {"k": "binding", "binding": caught}})
        self.handlers.append(caught)
        try:
            body.extend(self.block(node.body))
        finally:
            self.handlers.pop()
        return {"binding": caught, "body": body}

    def stmt_FunctionDef(self, node):
        if node.decorator_list:
            raise Refusal(node.decorator_list[0], "decorators are not supported on nested "
                                                  "functions")
        function = Function(self.module, node, self).lower()
        return [{"k": "assign", "target": {"k": "binding", "binding": self.lookup(node.name)},
                 "value": {"k": "function", "function": function}}]

    def stmt_AsyncFunctionDef(self, node):
        raise Refusal(node, "nested functions cannot be `async`: durable operations run in the "
                            "entry function only")

    # Expressions.

    def expr(self, node):
        """The IR of an expression whose value is used."""
        return self.guarded(node, self.lower_value)

    def test(self, node):
        """The IR of an expression of which only the truth is used: the test
        of `if`, `while` and `x if c else y`, the operand of `not`."""
        return self.guarded(node, self.lower_truth)

    def guarded(self, node, lower):
        """`lower(node)`; a refusal is noted, and a placeholder stands in for
        the expression, so that lowering goes on to find the others."""
        try:
            self.module.check_depth(node)
            lowered = lower(node)
        except Refusal as refusal:
            self.module.refuse(refusal)
            lowered = {"k": "null"}
        lowered.setdefault("span", self.span(node))
        return lowered

    def lower_value(self, node):
        method = getattr(self, "expr_" + type(node).__name__, None)
        if method is None:
            raise refuse_construct(node)
        return method(node)

    def lower_truth(self, node):
        """The engine holds every list and dict true: a list the compiler can
        see is tested by its length; a dict, whose keys it cannot count, is refused."""
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
            return {"k": "unary", "op": "not", "operand": self.test(node.operand)}
        if isinstance(node, ast.BoolOp):
            return self.logical(node, [self.test(value) for value in node.values])
        if isinstance(node, ast.IfExp):
            return {"k": "cond", "test": self.test(node.test), "then": self.test(node.body),
                    "else": self.test(node.orelse)}
        shape = self.shape(node)
        if shape == "dict":
            raise Refusal(node, DICT_TRUTH)
        if shape == "list":
            return {"k": "binary", "op": "ne", "left": {"k": "length", "value": self.lower_value(node)},
                    "right": {"k": "number", "v": 0}}
        return self.lower_value(node)

    def shape(self, node):
        """"list" or "dict" when `node` surely gives one: a literal, or a name
        its function binds to such literals only; else None."""
        if isinstance(node, ast.Name):
            scope = self.owner(node.id)
            return None if scope is None else self.module.shapes.of(node.id, scope.node)
        found = value_shape(node)
        return None if found == "other" else found

    def expr_Constant(self, node):
        value = constant_value(node)
        if value is None:
            kind = "bytes" if isinstance(node.value, bytes) else type(node.value).__name__
            raise Refusal(node, f"{kind} constants are not supported")
        return value

    def expr_Name(self, node):
        kind, what = self.resolve(node)
        if kind == "binding":
            return {"k": "binding", "binding": what}
        if kind == "function":
            return {"k": "function_ref", "function": what}
        if kind == "constant":
            return dict(what)
        if kind == "shared":
            return {"k": "binding", "binding": what[0]}
        if kind in ("norvane", "class", "math"):
            raise Refusal(node, f"`{node.id}` can only be called")
        if kind == "module":
            raise Refusal(node, "the module `norvane` is not a value")
        if kind == "refused":
            return {"k": "null"}  # its definition is refused already
        raise Refusal(node, f"`{node.id}` can only be called")

    def expr_UnaryOp(self, node):
        folded = constant_value(node)
        if folded is not None:
            return folded
        if isinstance(node.op, ast.Not):
            return self.lower_truth(node)
        if isinstance(node.op, ast.USub):
            return {"k": "unary", "op": "neg", "operand": self.expr(node.operand)}
        raise Refusal(node, f"the operator `{operator_text(node.op)}` is not supported")

    def expr_BinOp(self, node):
        op = BINARY.get(type(node.op))
        if op is None:
            raise Refusal(node, f"the operator `{operator_text(node.op)}` is not supported")
        return {"k": "binary", "op": op, "left": self.expr(node.left),
                "right": self.expr(node.right)}

    def expr_BoolOp(self, node):
        """`a or b` is `a` when `a` is true, else `b`; `and` the other way. A
        list the compiler can see decides by its length: read twice, so only
        a name or a literal of names and constants."""
        operands = []
        for value in node.values[:-1]:
            shape = self.shape(value)
            if shape == "dict":
                self.module.refuse(Refusal(value, DICT_TRUTH))
            elif shape == "list" and not is_pure(value):
                self.module.refuse(Refusal(value, "assign this list to a name first: its length "
                                                  "decides, and the list is the value"))
            elif shape == "list":
                operands.append(("list", self.expr(value), self.test(value)))
                continue
            operands.append(("value", self.expr(value), None))
        lowered = self.expr(node.values[-1])
        op = "and" if isinstance(node.op, ast.And) else "or"
        for kind, value, test in reversed(operands):
            if kind == "value":
                lowered = {"k": "logical", "op": op, "left": value, "right": lowered}
            elif op == "or":
                lowered = {"k": "cond", "test": test, "then": value, "else": lowered}
            else:
                lowered = {"k": "cond", "test": test, "then": lowered, "else": value}
            lowered["span"] = self.span(node)
        return lowered

    def logical(self, node, operands):
        """`and`/`or` over lowered operands, grouped from the right."""
        op = "and" if isinstance(node.op, ast.And) else "or"
        lowered = operands[-1]
        for operand in reversed(operands[:-1]):
            lowered = {"k": "logical", "op": op, "left": operand, "right": lowered,
                       "span": self.span(node)}
        return lowered

    def expr_Compare(self, node):
        operands = [node.left] + node.comparators
        for middle in operands[1:-1]:
            # `a < b < c` reads b twice; only an operand without effects may be.
            if not is_pure(middle):
                raise Refusal(middle, "in a chained comparison the middle operands must be names, "
                                      "constants or their members: assign this one to a name "
                                      "first")
        result = None
        for left, op, right in zip(operands, node.ops, operands[1:]):
            pair = self.comparison(node, left, op, right)
            result = pair if result is None else {"k": "logical", "op": "and", "left": result,
                                                  "right": pair, "span": self.span(node)}
        return result

    def comparison(self, node, left, op, right):
        if isinstance(op, (ast.In, ast.NotIn)):
            return self.membership(node, left, op, right)
        word = COMPARE.get(type(op))
        if word is None:
            raise Refusal(node, f"the operator `{operator_text(op)}` is not supported")
        return {"k": "binary", "op": word, "left": self.expr(left), "right": self.expr(right),
                "span": self.span(node)}

    def membership(self, node, left, op, right):
        """`x in xs` over a list: an item equal to x. `"key" in d` over
        anything else: whether the dict has the member; no member the program
        can write reads as undefined, so an absent one is told by that."""
        if isinstance(right, ast.JoinedStr) or (isinstance(right, ast.Constant)
                                                and isinstance(right.value, str)):
            raise Refusal(node, "`in` tests a list's items or a dict's keys; strings have no "
                                "such operation here: look into text in an effect")
        is_key = isinstance(left, ast.Constant) and isinstance(left.value, str)
        if self.shape(right) == "list" or self.is_list_value(right) or not is_key:
            found = self.call_helper(node, "contains", [self.expr(right), self.expr(left)])
            if isinstance(op, ast.NotIn):
                found = {"k": "unary", "op": "not", "operand": found}
            return found
        return {"k": "binary", "op": "not_same" if isinstance(op, ast.In) else "same",
                "left": {"k": "member", "object": self.expr(right), "key": left.value},
                "right": {"k": "undefined"}, "span": self.span(node)}

    def is_list_value(self, node):
        """Whether `node`, which `shape` cannot place, surely gives a list: a
        list built-in, or the name of a module constant holding a list literal."""
        kind, what = self.module_name(node) or (None, None)
        if kind == "shared" and isinstance(what[1], ast.List):
            return True
        return any(self.is_builtin(node, name) for name in ("sorted", "list", "zip", "enumerate"))

    def expr_IfExp(self, node):
        return {"k": "cond", "test": self.test(node.test), "then": self.expr(node.body),
                "else": self.expr(node.orelse)}

    def expr_Dict(self, node):
        members = []
        for key, value in zip(node.keys, node.values):
            if key is None:
                raise Refusal(value, "`**` in a dict literal is not supported")
            if not (isinstance(key, ast.Constant) and isinstance(key.value, str)):
                raise Refusal(key, "dict keys must be string constants")
            members.append({"key": key.value, "value": self.expr(value)})
        return {"k": "object", "members": members}

    def expr_List(self, node):
        return {"k": "array", "elements": [self.expr(element) for element in node.elts]}

    def expr_Subscript(self, node):
        return self.subscript(node)

    def subscript(self, node):
        """A string constant reads a member; anything else indexes a list."""
        index = node.slice
        if isinstance(index, ast.Slice):
            raise Refusal(index, "slices are not supported")
        if isinstance(index, ast.Constant) and isinstance(index.value, str):
            return {"k": "member", "object": self.expr(node.value), "key": index.value,
                    "span": self.span(node)}
        return {"k": "index", "object": self.expr(node.value), "index": self.expr(index),
                "span": self.span(node)}

    def expr_Attribute(self, node):
        if self.is_module(node.value):
            raise Refusal(node, f"call `{node.attr}` by the name it is imported under: "
                                f"`from norvane import {node.attr}`")
        if node.attr in self.module.fields:
            return {"k": "member", "object": self.expr(node.value), "key": node.attr,
                    "span": self.span(node)}
        raise Refusal(node, "attributes are not supported: read a member with "
                            "`value[\"name\"]`")

    def expr_Lambda(self, node):
        return {"k": "function", "function": Function(self.module, node, self).lower()}

    def expr_Await(self, node):
        call = node.value
        name = self.durable_name(call)
        if name is None:
            if (isinstance(call, ast.Call) and isinstance(call.func, ast.Attribute)
                    and self.is_module(call.func.value)):
                return self.expr_Attribute(call.func)
            raise Refusal(node, "only the durable operations imported from `norvane` can be "
                                "awaited")
        if not self.is_entry:
            raise Refusal(node, f"`{name}` is a durable operation: it may only run in the entry "
                                "function")
        if name in GROUPS:
            self.plain_arguments(call, 0, None, f"`{name}`")
            return {"k": DURABLE[name], "ops": [self.group_operation(op) for op in call.args],
                    "span": self.span(node)}
        return self.durable(call, name)

    def group_operation(self, node):
        name = self.durable_name(node)
        if name is None or name in GROUPS:
            raise Refusal(node, "a group takes calls of `effect`, `wait_for_event`, `sleep`, "
                                "`sleep_until` and `invoke`, not awaited")
        return self.durable(node, name)

    def durable_name(self, node):
        """The `norvane` operation a call names, or None."""
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)):
            return None
        kind, what = self.resolve(node.func)
        return what if kind == "norvane" and what in DURABLE else None

    def durable(self, call, name):
        if name == "effect":
            self.plain_arguments(call, 2, 3, "`effect`")
            key = call.args[0]
            if not (isinstance(key, ast.Constant) and isinstance(key.value, str)):
                raise Refusal(key, "the key of an effect must be a string constant")
            # The callback is not compiled: `norvane` evaluates it apart.
            lowered = {"k": "effect", "key": self.expr(key)}
            if len(call.args) == 3:
                lowered["input"] = self.expr(call.args[2])
            return lowered
        if name == "wait_for_event":
            self.plain_arguments(call, 1, 1, "`wait_for_event`")
            return {"k": "wait", "event": self.expr(call.args[0])}
        if name in ("sleep", "sleep_until"):
            # Seconds (a duration, or a time since the epoch); the engine counts
            # milliseconds.
            self.plain_arguments(call, 1, 1, f"`{name}`")
            return {"k": "sleep", "until": self.milliseconds(call.args[0])}
        self.plain_arguments(call, 1, None, "`invoke`")
        return {"k": "invoke", "program": self.expr(call.args[0]),
                "args": [self.expr(arg) for arg in call.args[1:]]}

    def milliseconds(self, node):
        value = constant_value(node)
        if value is not None and value["k"] == "number" and isinstance(value["v"], (int, float)):
            return number(value["v"] * 1000, node)
        return {"k": "binary", "op": "mul", "left": self.expr(node),
                "right": {"k": "number", "v": 1000}}

    def expr_Call(self, node):
        func = node.func
        if isinstance(func, ast.Attribute):
            if self.is_module(func.value):
                return self.expr_Attribute(func)
            if self.module_name(func.value) == ("math", None):
                return self.math_call(node, func.attr)
            if func.attr in self.module.methods:
                return self.dataclass_method_call(node, func)
            method = getattr(self, "method_" + func.attr, None)
            if method is not None:
                lowered = method(node, func.value)
                if lowered is not None:
                    return lowered
            # Lowered only to find what else they hold that is refused.
            self.expr(func.value)
            for arg in node.args:
                self.expr(arg)
            raise Refusal(func, method_hint(func.attr))
        if isinstance(func, ast.Name):
            kind, what = self.resolve(func)
            if kind == "norvane":
                if what == "program":
                    raise Refusal(node, "`program` only marks the entry function: `@program`")
                if what in DURABLE and not self.is_entry:
                    raise Refusal(node, f"`{what}` is a durable operation: it may only run in "
                                        "the entry function")
                raise Refusal(node, f"`{what}` must be awaited: `await {func.id}(...)`")
            if kind == "builtin":
                return self.builtin_call(node, what)
            if kind == "function":
                return self.direct_call(node, what)
            if kind == "class":
                return self.construct(node, what)
            if kind == "math":
                return self.math_call(node, what)
            if kind == "module":
                raise Refusal(node, "the module `norvane` cannot be called")
            if kind == "refused":
                for arg in node.args:
                    self.expr(arg)
                return {"k": "null"}  # its definition is refused already
        self.plain_arguments(node, 0, None, "a function")
        return {"k": "call_value", "callee": self.expr(func),
                "args": [self.expr(arg) for arg in node.args]}

    def builtin_call(self, node, name):
        if name == "len":
            self.plain_arguments(node, 1, 1, "`len`")
            return {"k": "length", "value": self.expr(node.args[0])}
        if name == "range":
            raise Refusal(node, "`range` can only be looped over: `for i in range(...)`")
        if name in LIST_BUILTINS or name in NUMBER_BUILTINS:
            return getattr(self, "builtin_" + name)(node)
        raise Refusal(node, f"`{name}` can only be raised: `raise {name}(...)`")

    def builtin_round(self, node):
        x, digits = self.arguments(node, ["number", "ndigits"], 1, "`round`")
        if digits is None or (isinstance(digits, ast.Constant) and digits.value is None):
            return backend_helper("round", self.expr(x))
        return backend_helper("round_digits", self.expr(x), self.expr(digits))

    def builtin_abs(self, node):
        self.plain_arguments(node, 1, 1, "`abs`")
        return backend_helper("abs", self.expr(node.args[0]))

    def builtin_str(self, node):
        self.plain_arguments(node, 1, 1, "`str`")
        return self.text(node.args[0], "number")

    def text(self, node, otherwise):
        """`str(x)`. The engine cannot tell a string from a number at run
        time, so the compiler decides by what it sees: a string as it is,
        None and booleans by name, a number in decimal (the back end's helper
        refuses a fraction); a value it cannot see is taken as `otherwise`."""
        if isinstance(node, ast.Constant) and isinstance(node.value, float):
            raise Refusal(node, FLOAT_TEXT)
        kind = self.kind(node) or otherwise
        if kind == "none":
            return {"k": "string", "v": "None"}
        if kind == "bool":
            return {"k": "cond", "test": self.test(node), "then": {"k": "string", "v": "True"},
                    "else": {"k": "string", "v": "False"}}
        if kind == "number":
            return backend_helper("int_to_string", self.expr(node))
        return self.expr(node)

    def kind(self, node, seen=()):
        """"string", "number", "bool" or "none" when `node` surely gives one,
        else None. A name has the kind of everything its function assigns it."""
        if isinstance(node, ast.Constant):
            value = node.value
            return ("none" if value is None else "bool" if isinstance(value, bool) else
                    "number" if isinstance(value, (int, float)) else
                    "string" if isinstance(value, str) else None)
        if isinstance(node, ast.JoinedStr):
            return "string"
        if isinstance(node, ast.UnaryOp):
            return "bool" if isinstance(node.op, ast.Not) else "number"
        if isinstance(node, (ast.Compare, ast.BoolOp)):
            return "bool" if isinstance(node, ast.Compare) else None
        if isinstance(node, ast.BinOp):
            if not isinstance(node.op, ast.Add):
                return "number"
            sides = {self.kind(node.left, seen), self.kind(node.right, seen)}
            return "string" if "string" in sides else "number" if "number" in sides else None
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) \
                and self.lookup(node.func.id) is None:
            found = self.module_name(node.func)
            if found is None and node.func.id in ("len", "sum", "round", "abs"):
                return "number"
            if found is None and node.func.id == "str":
                return "string"
            return "number" if found is not None and found[0] == "math" else None
        if isinstance(node, ast.Name) and node.id not in seen:
            key = (node.id, seen)
            if key not in self.name_kinds:
                self.name_kinds[key] = self.name_kind(node, seen)
            return self.name_kinds[key]
        return None

    def name_kind(self, node, seen):
        """`kind` of a name: that of every value its function assigns it."""
        scope = self.owner(node.id)
        if scope is None:
            found = self.module_name(node)
            if found is None or found[0] != "constant":
                return None
            return {"null": "none", "bool": "bool", "number": "number",
                    "string": "string"}[found[1]["k"]]
        kinds = set()
        for value in assigned_values(scope.node, node.id):
            kinds.add(None if value is None else self.kind(value, seen + (node.id,)))
        return kinds.pop() if len(kinds) == 1 else None

    def expr_JoinedStr(self, node):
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
                parts.append(self.text(value.value, "string"))
                continue
            text = spec.values[0].value if len(spec.values) == 1 and isinstance(
                spec.values[0], ast.Constant) else None
            digits = re.fullmatch(r"\.(\d{1,2})f", text or "")
            if digits is None:
                raise Refusal(spec, "the only format supported is a fixed number of decimals, "
                                    "`{x:.2f}`; format anything else in an effect")
            parts.append(backend_helper("format_fixed", self.expr(value.value),
                                        {"k": "number", "v": int(digits.group(1))}))
        if not parts:
            return {"k": "string", "v": ""}
        joined = parts[0]
        for part in parts[1:]:
            joined = {"k": "binary", "op": "add", "left": joined, "right": part}
        return joined

    def call_helper(self, node, name, args, *options):
        return {"k": "call", "function": self.module.helper(name, self.span(node), *options),
                "args": args}

    def builtin_sum(self, node):
        xs, start = self.arguments(node, ["iterable", "start"], 1, "`sum`")
        start = self.expr(start) if start is not None else helpers.num(0)
        return self.call_helper(node, "sum", [self.sequence(xs), start])

    def builtin_min(self, node, name="min"):
        """Over one list, or over two or more arguments; with an optional `key`."""
        key = None
        for keyword in node.keywords:
            if keyword.arg != "key":
                raise Refusal(keyword, f"`{name}` takes `key=` only among keyword arguments")
            key = keyword.value
        if not node.args:
            raise Refusal(node, f"`{name}` takes a list, or two or more values")
        for arg in node.args:
            if isinstance(arg, ast.Starred):
                raise Refusal(arg, "starred arguments are not supported")
            self.refuse_text(arg, f"`{name}` compares numbers only: `<` and `>` do not "
                                  "compare strings here; compare them in an effect")
        if len(node.args) == 2 and key is None:
            # Two values: the back end's helper, with no list built and walked.
            return backend_helper(name, *(self.expr(arg) for arg in node.args))
        values = (self.sequence(node.args[0]) if len(node.args) == 1 else
                  {"k": "array", "elements": [self.expr(arg) for arg in node.args]})
        return self.call_helper(node, "extreme", [values, self.key(key)], name)

    def builtin_max(self, node):
        return self.builtin_min(node, "max")

    def builtin_any(self, node, name="any"):
        xs, = self.arguments(node, ["iterable"], 1, f"`{name}`")
        if isinstance(xs, ast.GeneratorExp):
            # Stops at the first item that decides, as Python does.
            return self.comprehension(xs, name)
        return self.call_helper(node, "truth", [self.sequence(xs)], name)

    def builtin_all(self, node):
        return self.builtin_any(node, "all")

    def builtin_sorted(self, node):
        xs, key, reverse = self.arguments(node, ["iterable", "key", "reverse"], 1, "`sorted`",
                                          keywords_only=["key", "reverse"])
        self.refuse_text(xs, SORT_TEXT)
        return self.call_helper(node, "sorted", [self.sequence(xs), self.key(key)],
                                key is not None, self.reverse(reverse))

    def builtin_list(self, node):
        xs, = self.arguments(node, ["iterable"], 0, "`list`")
        if xs is None:
            return {"k": "array", "elements": []}
        if isinstance(xs, (ast.GeneratorExp, ast.ListComp)) or self.is_builtin(xs, "zip") \
                or self.is_builtin(xs, "enumerate") or self.is_builtin(xs, "sorted"):
            return self.sequence(xs)  # a new list already
        return self.call_helper(node, "copy", [self.sequence(xs)])

    def builtin_enumerate(self, node):
        xs, start = self.arguments(node, ["iterable", "start"], 1, "`enumerate`")
        start = self.expr(start) if start is not None else helpers.num(0)
        return self.call_helper(node, "enumerate", [self.sequence(xs), start])

    def builtin_zip(self, node):
        self.plain_arguments(node, 1, None, "`zip`")
        return self.call_helper(node, "zip", [self.sequence(arg) for arg in node.args],
                                len(node.args))

    def method_get(self, node, target):
        self.plain_arguments(node, 1, 2, "`.get`")
        name = node.args[0]
        if not (isinstance(name, ast.Constant) and isinstance(name.value, str)):
            return None
        default = self.expr(node.args[1]) if len(node.args) == 2 else {"k": "null"}
        member = {"k": "member", "object": self.expr(target), "key": name.value,
                  "span": self.span(node)}
        return self.call_helper(node, "get", [member, default])

    def method_sort(self, node, target):
        xs, key, reverse = self.arguments(node, ["self", "key", "reverse"], 0, "`.sort`",
                                          keywords_only=["self", "key", "reverse"])
        self.refuse_text(target, SORT_TEXT)
        return self.call_helper(node, "sort", [self.expr(target), self.key(key)],
                                key is not None, self.reverse(reverse))

    def method_keys(self, node, target, part="keys"):
        """`.keys()`, `.values()` and `.items()` of a dict whose keys are
        known: the list is built of its members, read once each."""
        self.plain_arguments(node, 0, 0, f"`.{part}`")
        literal = self.known_dict(target)
        if literal is None:
            return None
        keys = [key.value for key in literal.keys]
        if part == "keys":
            return {"k": "array", "elements": [{"k": "string", "v": key} for key in keys]}
        source = self.expr(target)
        if source["k"] != "binding":
            # A literal's own values, as it is built.
            values = [self.expr(value) for value in literal.values]
        else:
            values = [{"k": "member", "object": source, "key": key} for key in keys]
        if part == "values":
            return {"k": "array", "elements": values}
        return {"k": "array", "elements": [
            {"k": "array", "elements": [{"k": "string", "v": key}, value]}
            for key, value in zip(keys, values)]}

    def method_values(self, node, target):
        return self.method_keys(node, target, "values")

    def method_items(self, node, target):
        return self.method_keys(node, target, "items")

    def known_dict(self, node):
        """The dict literal whose keys `node` surely has: a literal, or the
        name of a module constant holding one; else None."""
        kind, what = self.module_name(node) or (None, None)
        if kind == "shared":
            node = what[1]
        if isinstance(node, ast.Dict) and all(isinstance(key, ast.Constant)
                                              and isinstance(key.value, str) for key in node.keys):
            return node
        return None

    def key(self, node):
        return self.expr(node) if node is not None else {"k": "null"}

    def reverse(self, node):
        """The `reverse=` of a sort: a constant, which picks the sort's code."""
        if node is None:
            return False
        if not (isinstance(node, ast.Constant) and isinstance(node.value, bool)):
            raise Refusal(node, "`reverse=` takes `True` or `False`")
        return node.value

    def refuse_text(self, node, message):
        """Refuses a string, or a list literal holding one, where only numbers compare."""
        items = node.elts if isinstance(node, ast.List) else [node]
        for item in items:
            if isinstance(item, ast.JoinedStr) or (isinstance(item, ast.Constant)
                                                   and isinstance(item.value, str)):
                raise Refusal(item, message)

    def sequence(self, node):
        """The list an iterable gives: a generator expression is built as a
        list comprehension."""
        if isinstance(node, ast.GeneratorExp):
            return self.guarded(node, lambda node: self.comprehension(node, "list"))
        return self.expr(node)

    def arguments(self, call, names, least, label, keywords_only=(), any_keyword=False):
        """The argument nodes of `call` in the order of `names` (None when not
        given), positional or by keyword; `keywords_only` may not be positional."""
        positional = [name for name in names if name not in keywords_only]
        found = dict.fromkeys(names)
        for arg in call.args:
            if isinstance(arg, ast.Starred):
                raise Refusal(arg, "starred arguments are not supported")
        if len(call.args) > len(positional):
            raise Refusal(call, f"{label} takes at most {len(positional)} positional "
                                f"argument{'' if len(positional) == 1 else 's'}, "
                                f"{len(call.args)} given")
        for name, arg in zip(positional, call.args):
            found[name] = arg
        for keyword in call.keywords:
            if keyword.arg not in names[0 if any_keyword else 1:] \
                    or found[keyword.arg] is not None:
                raise Refusal(keyword, f"{label} takes no keyword argument "
                                       f"`{keyword.arg or '**'}` here")
            found[keyword.arg] = keyword.value
        if sum(found[name] is not None for name in names[:least]) < least:
            raise Refusal(call, f"{label} takes at least {least} argument"
                                f"{'' if least == 1 else 's'}")
        return [found[name] for name in names]

    def comprehension(self, node, kind):
        """A comprehension as a nested function called at once, as Python
        runs it: its names are its own. `kind` is "list", or "any"/"all" for
        a generator that stops at the first item that decides."""
        scope = Function(self.module, node, self)
        declares = []
        for generator in node.generators:
            if generator.is_async:
                raise Refusal(generator, "`async for` in a comprehension is not supported")
            targets = generator.target.elts if isinstance(generator.target, (ast.Tuple, ast.List)) \
                else [generator.target]
            for target in targets:
                if not isinstance(target, ast.Name):
                    raise Refusal(target, "a comprehension unpacks into names only")
                if target.id not in scope.locals:
                    scope.locals[target.id] = self.module.new_binding()
                    declares.append({"k": "declare", "binding": scope.locals[target.id]})
        out = self.module.new_binding()
        if kind == "list":
            inner = [{"k": "push", "array": helpers.read(out), "value": scope.expr(node.elt)}]
            body = [{"k": "declare", "binding": out, "init": {"k": "array", "elements": []}}]
            result = helpers.read(out)
        else:
            test = scope.test(node.elt)
            if kind == "all":
                test = {"k": "unary", "op": "not", "operand": test}
            inner = [{"k": "if", "test": test,
                      "then": [{"k": "return", "value": {"k": "bool", "v": kind == "any"}}]}]
            body = []
            result = {"k": "bool", "v": kind == "all"}
        for generator in reversed(node.generators):
            for condition in reversed(generator.ifs):
                inner = [{"k": "if", "test": scope.test(condition), "then": inner,
                          "span": self.span(condition)}]
            inner = [scope.loop(generator.target, generator.iter, lambda inner=inner: inner)]
        body = declares + body + inner + [{"k": "return", "value": result}]
        # A hidden top-level function, given the values it reads from the
        # functions around it: it only reads them, and runs at once. A call
        # of it costs its own instructions, where a closure's call would be
        # counted at the cost of the program's dearest closure.
        declared, used = set(), set()
        bindings_of(body, declared, used)
        outer = sorted(used - declared)
        renamed = {binding: self.module.new_binding() for binding in outer}
        rename(body, renamed)
        fid = self.module.hidden({"name": "comprehension",
                                  "params": [{"binding": renamed[b]} for b in outer],
                                  "body": body, "span": self.span(node)})
        return {"k": "call", "function": fid, "args": [helpers.read(b) for b in outer]}

    def expr_ListComp(self, node):
        return self.comprehension(node, "list")

    def expr_GeneratorExp(self, node):
        raise Refusal(node, "a generator expression is supported as the argument of `sum`, "
                            "`min`, `max`, `any`, `all`, `sorted` and `list`; elsewhere write a "
                            "list comprehension: `[... for x in xs]`")

    def expr_DictComp(self, node):
        raise Refusal(node, "dict comprehensions are not supported: the engine sets members by "
                            "constant names only; build the dict with its keys written out")

    def math_call(self, node, name):
        if name not in MATH_FUNCTIONS:
            raise Refusal(node, f"`math.{name}` is not available: programs have "
                                f"{', '.join(f'`math.{n}`' for n in sorted(MATH_FUNCTIONS))}")
        self.plain_arguments(node, 1, 1, f"`math.{name}`")
        return backend_helper(name, self.expr(node.args[0]))

    def dataclass_method_call(self, node, func):
        """`x.method(...)`: the method of the one dataclass defining it, with
        `x` as `self`."""
        owners = self.module.methods[func.attr]
        if len(owners) > 1:
            names = ", ".join(name for name, _ in owners)
            raise Refusal(func, f"`.{func.attr}()` is defined by several classes ({names}): "
                                "values carry no classes here, so the call cannot tell them "
                                "apart; give the methods different names")
        fid = owners[0][1]
        _, method, _ = self.module.functions[fid]
        most = len(method.args.posonlyargs) + len(method.args.args) - 1
        self.plain_arguments(node, most - len(method.args.defaults), most, f"`.{func.attr}()`")
        return {"k": "call", "function": fid,
                "args": [self.expr(func.value)] + [self.expr(arg) for arg in node.args]}

    def construct(self, node, fid):
        """A dataclass built from positional and keyword arguments; the fields
        not given take their defaults."""
        fields = self.module.classes[fid]
        names = [name for name, _ in fields]
        given = self.arguments(node, names, 0, f"`{self.module.functions[fid][1].name}`",
                               any_keyword=True)
        args = []
        for (name, default), value in zip(fields, given):
            if value is not None:
                args.append(self.expr(value))
            elif default is not None:
                args.append(constant_value(default))
            else:
                raise Refusal(node, f"the field `{name}` is not given a value")
        return {"k": "call", "function": fid, "args": args}

    def direct_call(self, node, fid):
        _, callee, _ = self.module.functions[fid]
        most = len(callee.args.posonlyargs) + len(callee.args.args)
        self.plain_arguments(node, most - len(callee.args.defaults), most, f"`{callee.name}`")
        return {"k": "call", "function": fid, "args": [self.expr(arg) for arg in node.args]}

    def plain_arguments(self, call, least, most, label):
        """Refuses keyword and starred arguments and a count outside [least, most]."""
        if call.keywords:
            raise Refusal(call.keywords[0], f"{label} takes positional arguments only")
        for arg in call.args:
            if isinstance(arg, ast.Starred):
                raise Refusal(arg, "starred arguments are not supported")
        count = len(call.args)
        if count < least or (most is not None and count > most):
            if most is None:
                wanted = f"at least {least}"
            elif least == most:
                wanted = str(least)
            else:
                wanted = f"{least} to {most}"
            raise Refusal(call, f"{label} takes {wanted} argument{'' if wanted == '1' else 's'}, "
                                f"{count} given")

    def is_module(self, node):
        return self.module_name(node) == ("module", None)

    def module_name(self, node):
        """What the module binds to `node` when it is a name no function
        binds, else None."""
        if isinstance(node, ast.Name) and self.lookup(node.id) is None:
            return self.module.names.get(node.id)
        return None


def is_pure(node):
    """Whether evaluating `node` twice gives the same value and does nothing else."""
    if isinstance(node, (ast.Name, ast.Constant)):
        return True
    if isinstance(node, ast.Subscript):
        return is_pure(node.value) and is_pure(node.slice)
    if isinstance(node, ast.UnaryOp):
        return is_pure(node.operand)
    if isinstance(node, ast.BinOp):
        return is_pure(node.left) and is_pure(node.right)
    return False


def operator_text(op):
    return {
        ast.BitAnd: "&", ast.BitOr: "|", ast.BitXor: "^", ast.LShift: "<<", ast.RShift: ">>",
        ast.MatMult: "@", ast.Invert: "~", ast.UAdd: "+", ast.In: "in", ast.NotIn: "not in",
    }.get(type(op), type(op).__name__)
