"""What a `try` body may raise, as far as the compiler can see.

The engine's exceptions are their messages: nothing tells one class from
another at run time, so an `except` naming classes would catch everything its
`try` body raises. It is compiled only where the compiler sees that all the
body may raise is of those classes: its `raise` statements, the engine's own
exceptions (a division by zero, an index out of range) and those of the
program's functions it calls. What it cannot name a class for is `OTHER`.

A result maps each class (or `OTHER`) to the first place that may raise it
and what that is.
"""

import ast
import typing

from nrx_engine import durable, kinds, library, messages, scopes
from nrx_engine.refusals import Refusal
from nrx_engine.syntax import constant_value

OTHER = None


class Thrown(typing.NamedTuple):
    """An exception the engine, or a helper of the program's, raises: of
    the class `cls`, always with the same `message`. An `except` that does
    not name its class can tell it by its message and raise it again."""

    cls: str
    message: str


def thrown(cls, messages, node, what):
    return {Thrown(cls, message): (node, what) for message in messages}



def is_subclass(state, name, ancestor):
    if isinstance(name, Thrown):
        name = name.cls
    while name is not None:
        if name == ancestor:
            return True
        name = state.errors[name] if name in state.errors else library.parent(name)
    return False


def exception_class(state, node):
    """The exception class the name `node` refers to, else None."""
    if not isinstance(node, ast.Name):
        return None
    if state.scope is not None and state.scope.lookup(node.id) is not None:
        return None
    kind, what = state.names.get(node.id) or ("builtin", node.id)
    if kind == "exception" or (kind == "builtin" and what in library.EXCEPTIONS):
        return what
    return None


def of_try_body(state, body):
    """What the `try` body `body`, in the function being lowered, may raise."""
    return Walker(state, lambda node: resolve_here(state, node)).statements(body, {})


def resolve_here(state, node):
    try:
        return scopes.resolve(state, node)
    except Refusal:  # refused where it is lowered
        return (None, None)


def merge(into, found):
    for key, place in found.items():
        into.setdefault(key, place)
    return into


class Walker:
    """Walks statements of one function; `resolve` gives what a name refers to
    there. `functions` keeps what each of the program's functions may raise."""

    def __init__(self, state, resolve, functions=None):
        self.state = state
        self.resolve = resolve
        self.functions = {} if functions is None else functions
        # (key, dict) names of the reads `dict[key]` that a test before them
        # shows have the key, so raise no KeyError.
        self.present = frozenset()

    def statements(self, body, caught):
        """`caught` maps the names of the `except ... as NAME` around to what
        their handler caught; the key None, what a bare `raise` raises."""
        found = {}
        outer = self.present
        for at, statement in enumerate(body):
            merge(found, self.statement(statement, caught))
            # `if key not in D: raise ...`: D[key] is there after it.
            guard = key_test(statement.test, ast.NotIn) if isinstance(statement, ast.If) else None
            if guard and not statement.orelse and leaves(statement.body) \
                    and not assigns(body[at + 1:], guard[0]):
                self.present = self.present | {guard}
        self.present = outer
        return found

    def statement(self, node, caught):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            return {}  # only defined here
        if isinstance(node, ast.Raise):
            return self.raised(node, caught)
        if isinstance(node, ast.Try):
            return self.try_statement(node, caught)
        guard = key_test(node.test, ast.In) if isinstance(node, ast.If) else None
        if guard and not assigns(node.body, guard[0]):
            # `if key in D:`: D[key] is there in the body.
            found = self.expression(node.test)
            merge(found, self.with_present(guard, lambda: self.statements(node.body, caught)))
            return merge(found, self.statements(node.orelse, caught))
        found = self.children(node, caught)
        if isinstance(node, ast.AugAssign):
            merge(found, divides(node, node.op, node.value))
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            merge(found, self.unpacks(node.targets[0], node.value, literal_ok=True))
        if isinstance(node, (ast.For, ast.AsyncFor)):
            merge(found, self.unpacks(node.target, node.iter))
        return found

    def unpacks(self, target, value, literal_ok=False):
        """The `ValueError` of unpacking into `target` a list of another
        length, which a literal of as many values (`a, b = b, a`) or items
        the compiler builds (`d.items()`) cannot raise."""
        if not isinstance(target, (ast.Tuple, ast.List)):
            return {}
        count = len(target.elts)
        if literal_ok and isinstance(value, (ast.Tuple, ast.List)) \
                and not any(isinstance(item, ast.Starred) for item in value.elts):
            return {}
        if not literal_ok and self.builds_items(value, count):
            return {}
        texts = [messages.unpack_fewer(count, got)
                 for got in range(count)] + [messages.unpack_more(count)]
        return thrown("ValueError", texts, target, messages.RAISES_UNPACKING)

    def children(self, node, caught):
        found = {}
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.stmt):
                merge(found, self.statement(child, caught))
            elif isinstance(child, ast.expr):
                merge(found, self.expression(child))
            else:
                merge(found, self.children(child, caught))
        return found

    def raised(self, node, caught):
        if node.exc is None:
            return dict(caught.get(None, {OTHER: (node, messages.RAISES_AGAIN)}))
        exc = node.exc
        name = exc.func if isinstance(exc, ast.Call) else exc
        found = self.expression(exc) if isinstance(exc, ast.Call) else {}
        cls = exception_class(self.state, name)
        if cls is not None:
            return merge(found, {cls: (node, messages.raises_class(cls))})
        if isinstance(exc, ast.Name) and exc.id in caught:
            return dict(caught[exc.id])
        return merge(found, {OTHER: (node, messages.RAISES_OTHER)})

    def try_statement(self, node, caught):
        body = self.statements(node.body, caught)
        found = {}
        for handler in node.handlers:
            classes = handler_classes(self.state, handler)
            if classes is None:
                taken, left = body, {}
            else:
                taken = {key: place for key, place in body.items() if key is not OTHER
                         and any(is_subclass(self.state, key, cls) for cls in classes)}
                left = {key: place for key, place in body.items() if key not in taken}
            merge(found, left)
            inner = dict(caught)
            inner[None] = taken
            if handler.name:
                inner[handler.name] = taken
            merge(found, self.statements(handler.body, inner))
        if not node.handlers:
            merge(found, body)
        return merge(found, self.statements(node.finalbody, caught))

    def builds_items(self, iterable, count):
        if isinstance(iterable, ast.Call) and isinstance(iterable.func, ast.Name) \
                and self.resolve(iterable.func)[0] != "builtin":
            return False  # a function of the program's, whatever its name
        try:
            return kinds.builds_items_of(self.state, iterable, count) or (
                count == 2 and scopes.is_builtin(self.state, iterable, "enumerate"))
        except Refusal:
            return False

    def with_present(self, guard, walk):
        outer = self.present
        self.present = self.present | {guard}
        try:
            return walk()
        finally:
            self.present = outer

    def expression(self, node):
        if isinstance(node, ast.Lambda):
            return {}  # only made here; a call of it is "other"
        guard = key_test(node.test, ast.In) if isinstance(node, ast.IfExp) else None
        if guard:
            # `D[key] if key in D else ...`
            found = self.expression(node.test)
            merge(found, self.with_present(guard, lambda: self.expression(node.body)))
            return merge(found, self.expression(node.orelse))
        found = {}
        if isinstance(node, ast.BinOp):
            merge(found, divides(node, node.op, node.right))
        elif isinstance(node, ast.Subscript) and is_member(node):
            if isinstance(node.ctx, ast.Load) and not kinds.has_key(self.state, node.value,
                                                                     node.slice.value):
                merge(found, thrown("KeyError", [messages.key_error(node.slice.value)], node,
                                    messages.RAISES_KEY))
        elif isinstance(node, ast.Subscript) and not self.is_present(node):
            cls = self.lookup_class(node)
            merge(found, thrown(cls, [cls], node, self.lookup_text(node)))
        elif isinstance(node, ast.Call):
            merge(found, self.call(node))
        elif isinstance(node, ast.Await):
            merge(found, self.durable(node))
        elif isinstance(node, ast.FormattedValue):
            if node.format_spec is not None or kinds.kind(self.state, node.value) == "number":
                found[OTHER] = (node, messages.RAISES_NUMBER_TEXT)
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.expr):
                merge(found, self.expression(child))
            elif isinstance(child, ast.keyword):
                merge(found, self.expression(child.value))
            elif isinstance(child, ast.comprehension):
                merge(found, self.unpacks(child.target, child.iter))
                for part in [child.iter] + child.ifs:
                    merge(found, self.expression(part))
        return found

    def is_present(self, node):
        return isinstance(node.value, ast.Name) and isinstance(node.slice, ast.Name) \
            and (node.slice.id, node.value.id) in self.present

    def lookup_class(self, node):
        """What reading `node`, an item or a member by a key computed at run
        time, may raise."""
        if isinstance(node.value, ast.Name) and self.resolve(node.value)[0] == "shared" \
                and kinds.constant_keys(self.state, node.value) is not None:
            return "KeyError"
        return "IndexError"

    def lookup_text(self, node):
        if self.lookup_class(node) == "KeyError":
            return messages.RAISES_KEY
        return messages.RAISES_INDEX

    def call(self, node):
        func = node.func
        found = {}
        for keyword in node.keywords:
            if keyword.arg == "key" and isinstance(keyword.value, ast.Lambda):
                merge(found, self.expression(keyword.value.body))  # called for each item
            elif keyword.arg == "key":
                found[OTHER] = (keyword.value, messages.RAISES_KEY_FUNCTION)
        if isinstance(func, ast.Attribute):
            return merge(found, self.method_call(node, func))
        if not isinstance(func, ast.Name):
            return merge(found, {OTHER: (node, messages.RAISES_FUNCTION_VALUE)})
        kind, what = self.resolve(func)
        if kind == "builtin":
            return merge(found, self.builtin_call(node, what))
        if kind == "function":
            return merge(found, self.function_raises(node, what))
        if kind in ("class", "exception", "norvane", "refused"):
            return found
        if kind == "math":
            return merge(found, {OTHER: (node, messages.RAISES_MATH)})
        return merge(found, {OTHER: (node, messages.RAISES_FUNCTION_VALUE)})

    def builtin_call(self, node, name):
        function = library.function(name)  # None: an exception class, only made
        if function is None or function.raises is None:
            return {}
        return function.raises(self, node, name)

    def method_call(self, node, func):
        owners = self.state.methods.get(func.attr)
        if owners and len(owners) == 1:
            return self.function_raises(node, owners[0][1])
        if scopes.module_name(self.state, func.value) == ("math", None):
            return {OTHER: (node, messages.RAISES_MATH)}
        method = library.method(func.attr)
        if method is None or not method.available:
            return {OTHER: (node, messages.RAISES_METHOD)}
        return {} if method.raises is None else method.raises(self, node, func.attr)

    def durable(self, node):
        call = node.value
        if isinstance(call, ast.Call) and isinstance(call.func, ast.Attribute) \
                and call.func.attr == "gather" and isinstance(call.func.value, ast.Name) \
                and self.resolve(call.func.value) == ("asyncio", None):
            return {OTHER: (node, durable.DURABLE["gather"].fails)}
        if isinstance(call, ast.Call) and isinstance(call.func, ast.Name):
            kind, what = self.resolve(call.func)
            operation = durable.DURABLE.get(what) if kind == "norvane" else None
            if kind == "norvane" and (operation is None or operation.fails is None):
                return {}
            if kind == "norvane":
                return {OTHER: (node, operation.fails)}
        return {OTHER: (node, messages.RAISES_OPERATION)}

    def function_raises(self, node, fid):
        """What a call of the program's function `fid` may raise, placed at the call."""
        if fid not in self.functions:
            self.functions[fid] = None  # a recursion comes back here
            _, function, _ = self.state.functions[fid]
            local_names = scopes.function_names(function)

            def resolve(name):
                if name.id in local_names:
                    return ("binding", None)
                found = self.state.names.get(name.id)
                if found is not None:
                    return found
                return ("builtin", name.id) if library.is_builtin(name.id) else (None, None)

            inner = Walker(self.state, resolve, self.functions)
            self.functions[fid] = inner.statements(function.body, {})
        found = self.functions[fid]
        if found is None:
            return {OTHER: (node, messages.RAISES_RECURSION)}
        name = self.state.functions[fid][1].name
        return {key: (node, messages.raises_in(what, name, place.lineno))
                for key, (place, what) in found.items()}


def handler_classes(state, handler):
    """The classes an `except` names; None when it catches everything."""
    if handler.type is None:
        return None
    names = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
    classes = [exception_class(state, name) for name in names]
    if any(library.catches_all(cls) for cls in classes):
        return None
    return [cls for cls in classes if cls is not None]


def empty_list(walker, node, name):
    """What `min` or `max` may raise: of one list, the `ValueError` of an empty one."""
    if len(node.args) == 1:
        return thrown("ValueError", [messages.empty_sequence(name)], node,
                      messages.raises_empty(name))
    return {}


def number_text(walker, node, name):
    """What `str(x)` may raise: a number may fail to become text."""
    if node.args and kinds.kind(walker.state, node.args[0]) in ("string", "bool", "none"):
        return {}
    return {OTHER: (node, messages.RAISES_NUMBER_TEXT)}


def bad_number(walker, node, name):
    """What `round` and `int` raise for a number they cannot give."""
    return {OTHER: (node, messages.raises_bad_number(name))}


def popped(walker, node, name):
    """What `xs.pop()` raises of an empty list, or by an index out of range."""
    return thrown("IndexError", ["IndexError"], node, messages.RAISES_POP)


def key_test(test, op):
    """(key, dict) of a test `key in dict` (`key not in dict` for `ast.NotIn`)
    between two names, else None."""
    if isinstance(test, ast.Compare) and len(test.ops) == 1 and isinstance(test.ops[0], op) \
            and isinstance(test.left, ast.Name) and isinstance(test.comparators[0], ast.Name):
        return (test.left.id, test.comparators[0].id)
    return None


def leaves(body):
    """Whether a block always leaves: it ends in `raise`, `return`, `break` or `continue`."""
    return bool(body) and isinstance(body[-1], (ast.Raise, ast.Return, ast.Break, ast.Continue))


def assigns(statements, name):
    """Whether `statements` may bind `name` anew."""
    return any(isinstance(node, ast.Name) and node.id == name and isinstance(node.ctx, ast.Store)
               for statement in statements for node in ast.walk(statement))


def divides(node, op, right):
    """A division by zero, unless the divisor is a non-zero constant (for
    `**`, an exponent that is not negative)."""
    value = constant_value(right)
    number = value["v"] if value is not None and value["k"] == "number" else None
    if isinstance(op, (ast.Div, ast.FloorDiv, ast.Mod)) and not (
            isinstance(number, (int, float)) and number != 0):
        return thrown("ZeroDivisionError", ["ZeroDivisionError"], node, messages.RAISES_DIVISION)
    if isinstance(op, ast.Pow) and not (isinstance(number, (int, float)) and number >= 0):
        return thrown("ZeroDivisionError", ["ZeroDivisionError"], node,
                      messages.RAISES_NEGATIVE_POWER)
    return {}


def is_member(node):
    """Whether `node` reads a member by a constant name."""
    return isinstance(node.slice, ast.Constant) and isinstance(node.slice.value, str)
