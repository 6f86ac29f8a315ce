"""Lowers one program file of the supported Python subset to the core IR.

Names are resolved here, the way Python resolves them: a name assigned in a
function is local to it unless declared `nonlocal`; other names are found in
the enclosing functions, then among the module's functions, constants and
`norvane` imports, as bound by the time the program runs. Every local is
declared at the top of its function; captures are the back end's business.
Anything outside the subset is refused with its place.
"""

import ast
import math
import re

from nrx_engine import CompileError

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
BUILTINS = {"len", "range"} | EXCEPTIONS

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

# How a refused construct is named in its message.
CONSTRUCTS = {
    ast.ListComp: "list comprehensions", ast.SetComp: "set comprehensions",
    ast.DictComp: "dict comprehensions", ast.GeneratorExp: "generator expressions",
    ast.Set: "sets", ast.Tuple: "tuples", ast.JoinedStr: "f-strings",
    ast.NamedExpr: "assignment expressions (`:=`)", ast.Starred: "starred expressions",
    ast.Yield: "`yield`", ast.YieldFrom: "`yield from`", ast.Slice: "slices",
    ast.ClassDef: "classes", ast.With: "`with` statements",
    ast.AsyncWith: "`async with` statements", ast.AsyncFor: "`async for` loops",
    ast.Delete: "`del` statements", ast.Assert: "`assert` statements",
    ast.Global: "`global` declarations", ast.Match: "`match` statements",
    ast.Import: "imports inside functions", ast.ImportFrom: "imports inside functions",
}
if hasattr(ast, "TryStar"):
    CONSTRUCTS[ast.TryStar] = "`except*` handlers"


class Refusal(Exception):
    """A construct outside the subset, at `node` (None: the top of the file)."""

    def __init__(self, node, message):
        super().__init__(message)
        self.node = node
        self.message = message


def lower(source, filename):
    """The core IR document of one program file, as plain JSON data."""
    lines = re.split(r"\r\n|\r|\n", source)
    try:
        module = ast.parse(source, filename)
    except SyntaxError as error:
        span = None
        if error.lineno:
            span = {"line": error.lineno, "column": max(error.offset or 1, 1)}
        raise CompileError(f"invalid syntax: {error.msg}", filename, span) from None
    except ValueError as error:  # a NUL character in the source
        raise CompileError(f"invalid source: {error}", filename) from None
    spans = Spans(lines)
    try:
        functions = Module(module, spans).lower()
    except Refusal as refusal:
        span = None
        if getattr(refusal.node, "lineno", None) is not None:
            start = spans.of(refusal.node)
            span = {"line": start[0], "column": start[1]}
        raise CompileError(refusal.message, filename, span) from None
    return {
        "ir_version": 1,
        "frontend": FRONTEND,
        "semantics": SEMANTICS,
        "file": filename,
        "functions": functions,
    }


class Spans:
    """Node places with 1-based columns counted in characters (the parser counts bytes)."""

    def __init__(self, lines):
        self.lines = lines

    def column(self, line, offset):
        text = self.lines[line - 1] if 0 < line <= len(self.lines) else ""
        if text.isascii():
            return offset + 1
        return len(text.encode("utf-8")[:offset].decode("utf-8", "replace")) + 1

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


def refuse_construct(node):
    name = CONSTRUCTS.get(type(node), f"`{type(node).__name__}` nodes")
    return Refusal(node, f"{name} are not supported")


class Module:
    """The top level: imports, functions and constants; one `@program` entry."""

    def __init__(self, module, spans):
        self.module = module
        self.spans = spans
        # Name to what the module binds to it once it has run: ("function", id),
        # ("constant", node), ("norvane", name) or ("module", None).
        self.names = {}
        self.bindings = 0
        self.functions = []  # (id, node, is_entry), in source order

    def new_binding(self):
        self.bindings += 1
        return self.bindings - 1

    def lower(self):
        entry = None
        for statement in self.module.body:
            if isinstance(statement, ast.ImportFrom):
                self.import_from(statement)
            elif isinstance(statement, ast.Import):
                self.import_module(statement)
            elif isinstance(statement, ast.AsyncFunctionDef):
                if not self.is_entry(statement):
                    raise Refusal(statement, "only the entry function, marked `@program`, may be "
                                             "`async`; helpers are plain `def` functions")
                if entry is not None:
                    raise Refusal(statement, "only one function may be marked `@program`")
                entry = statement
                self.add_function(statement, True)
            elif isinstance(statement, ast.FunctionDef):
                if statement.decorator_list:
                    raise Refusal(statement.decorator_list[0], "decorators are not supported "
                                                               "on helper functions")
                self.add_function(statement, False)
            elif isinstance(statement, (ast.Assign, ast.AnnAssign)):
                self.constant(statement)
            elif is_docstring(statement) or isinstance(statement, ast.Pass):
                continue
            else:
                raise Refusal(statement, "only imports, functions and constants may stand at "
                                         "the top level of a program")
        if entry is None:
            raise Refusal(None, "no entry function: mark one `async def` with `@program` "
                                "(imported with `from norvane import program`)")
        return [self.lower_top(fid, node, is_entry) for fid, node, is_entry in self.functions]

    def import_from(self, statement):
        if statement.level == 0 and statement.module in ANNOTATION_MODULES:
            return
        if statement.level != 0 or statement.module != "norvane":
            raise Refusal(statement, "programs may import only from `norvane`")
        for alias in statement.names:
            if alias.name not in NORVANE_NAMES:
                raise Refusal(alias, f"`{alias.name}` cannot be imported from `norvane` here; "
                                     f"programs use {', '.join(sorted(NORVANE_NAMES))}")
            self.names[alias.asname or alias.name] = ("norvane", alias.name)

    def import_module(self, statement):
        for alias in statement.names:
            if alias.name in ANNOTATION_MODULES:
                continue
            if alias.name != "norvane":
                raise Refusal(alias, "programs may import only from `norvane`")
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
        if value is None:
            raise Refusal(statement.value, "a top-level name may only hold a constant (a number, "
                                           "string, boolean or None)")
        self.names[target.id] = ("constant", value)

    def lower_top(self, fid, node, is_entry):
        function = Function(self, node, None, is_entry).lower()
        function["id"] = fid
        if is_entry:
            function["entry"] = True
        return function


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


class Locals(ast.NodeVisitor):
    """The names a function body binds (nested functions' own bodies excluded),
    in order of first appearance, and the names it declares `nonlocal`."""

    def __init__(self):
        self.names = []
        self.nonlocals = []

    def bind(self, name):
        if name not in self.names:
            self.names.append(name)

    def visit_Name(self, node):
        if isinstance(node.ctx, ast.Store):
            self.bind(node.id)

    def visit_FunctionDef(self, node):
        self.bind(node.name)

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_Lambda(self, node):
        pass

    def visit_ExceptHandler(self, node):
        if node.name:
            self.bind(node.name)
        self.generic_visit(node)

    def visit_Nonlocal(self, node):
        for name in node.names:
            if name not in self.nonlocals:
                self.nonlocals.append(name)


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

    def lower(self):
        node = self.node
        params = self.parameters(node.args)
        if isinstance(node, ast.Lambda):
            body = [{"k": "return", "value": self.expr(node.body), "span": self.span(node.body)}]
            return {"name": "lambda", "params": params, "body": body, "span": self.span(node)}
        found = Locals()
        for statement in node.body:
            found.visit(statement)
        for name in found.nonlocals:
            if name in self.locals:
                raise Refusal(node, f"`{name}` is a parameter and cannot be `nonlocal`")
            if self.parent is None or self.parent.lookup(name) is None:
                raise Refusal(node, f"no enclosing function binds the nonlocal `{name}`")
            self.nonlocals.add(name)
        declares = []
        for name in found.names:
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
        scope = self
        while scope is not None:
            if name not in scope.nonlocals and name in scope.locals:
                return scope.locals[name]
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
        raise Refusal(node, f"`{node.id}` is not defined (programs see their own names, the "
                            "names they import from `norvane`, `len` and `range`)")

    # Statements.

    def span(self, node):
        return self.module.spans.of(node)

    def block(self, statements):
        out = []
        for statement in statements:
            out.extend(self.statement(statement))
        return out

    def statement(self, node):
        """The IR statements of one statement (none for `pass` and docstrings)."""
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
            return {"k": "binding", "binding": self.resolve(node)[1], "span": self.span(node)}
        if isinstance(node, ast.Subscript):
            return self.subscript(node)
        if isinstance(node, ast.Attribute):
            raise Refusal(node, "attributes cannot be assigned: set a member with "
                                "`value[\"name\"] = ...`")
        if isinstance(node, (ast.Tuple, ast.List)):
            raise Refusal(node, "unpacking assignments are not supported: assign each name")
        raise refuse_construct(node)

    def stmt_If(self, node):
        lowered = {"k": "if", "test": self.expr(node.test), "then": self.block(node.body)}
        if node.orelse:
            lowered["else"] = self.block(node.orelse)
        return [lowered]

    def stmt_While(self, node):
        if node.orelse:
            raise Refusal(node, "`else` on a loop is not supported")
        lowered = {"k": "while", "body": self.block(node.body)}
        if not (isinstance(node.test, ast.Constant) and node.test.value is True):
            lowered["test"] = self.expr(node.test)
        return [lowered]

    def stmt_For(self, node):
        if node.orelse:
            raise Refusal(node, "`else` on a loop is not supported")
        if not isinstance(node.target, ast.Name):
            raise Refusal(node.target, "a `for` loop takes one name (unpacking is not supported)")
        target = {"k": "binding", "binding": self.resolve(node.target)[1],
                  "span": self.span(node.target)}
        iterable = node.iter
        if (isinstance(iterable, ast.Call) and isinstance(iterable.func, ast.Name)
                and self.resolve(iterable.func) == ("builtin", "range")):
            return [self.range_loop(node, target, iterable)]
        lowered = {"k": "for_each", "binding": target["binding"], "declare": False,
                   "iterable": self.expr(iterable), "body": self.block(node.body)}
        if isinstance(iterable, ast.List):
            lowered["bound"] = len(iterable.elts)
        return [lowered]

    def range_loop(self, node, target, call):
        """`for i in range(...)`: a counted loop over hidden bindings, the bounds
        evaluated once before it, as `range` does."""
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
        body = [{"k": "assign", "target": target, "value": read}] + self.block(node.body)
        return {"k": "while", "init": init, "test": test, "update": update, "body": body}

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
        method = getattr(self, "expr_" + type(node).__name__, None)
        if method is None:
            raise refuse_construct(node)
        lowered = method(node)
        lowered.setdefault("span", self.span(node))
        return lowered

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
        if kind == "norvane":
            raise Refusal(node, f"`{node.id}` can only be called")
        if kind == "module":
            raise Refusal(node, "the module `norvane` is not a value")
        raise Refusal(node, f"`{node.id}` can only be called")

    def expr_UnaryOp(self, node):
        folded = constant_value(node)
        if folded is not None:
            return folded
        if isinstance(node.op, ast.Not):
            return {"k": "unary", "op": "not", "operand": self.expr(node.operand)}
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
        op = "and" if isinstance(node.op, ast.And) else "or"
        lowered = self.expr(node.values[0])
        for value in node.values[1:]:
            lowered = {"k": "logical", "op": op, "left": lowered, "right": self.expr(value),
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
        """`"key" in d`: whether the dict has the member. No member the program
        can write reads as undefined, so an absent one is told by that."""
        if not (isinstance(left, ast.Constant) and isinstance(left.value, str)):
            raise Refusal(node, "`in` is supported only for a string constant in a dict: "
                                "`\"key\" in d`")
        return {"k": "binary", "op": "not_same" if isinstance(op, ast.In) else "same",
                "left": {"k": "member", "object": self.expr(right), "key": left.value},
                "right": {"k": "undefined"}, "span": self.span(node)}

    def expr_IfExp(self, node):
        return {"k": "cond", "test": self.expr(node.test), "then": self.expr(node.body),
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
            raise Refusal(func, "method calls are not supported (`items.append(x)` only as a "
                                "statement of its own)")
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
            if kind == "module":
                raise Refusal(node, "the module `norvane` cannot be called")
        self.plain_arguments(node, 0, None, "a function")
        return {"k": "call_value", "callee": self.expr(func),
                "args": [self.expr(arg) for arg in node.args]}

    def builtin_call(self, node, name):
        if name == "len":
            self.plain_arguments(node, 1, 1, "`len`")
            return {"k": "length", "value": self.expr(node.args[0])}
        if name == "range":
            raise Refusal(node, "`range` can only be looped over: `for i in range(...)`")
        raise Refusal(node, f"`{name}` can only be raised: `raise {name}(...)`")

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
        return isinstance(node, ast.Name) and self.lookup(node.id) is None \
            and self.module.names.get(node.id) == ("module", None)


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
