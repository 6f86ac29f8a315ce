"""What the compiler can see a value is before the program runs.

The engine cannot tell a string from a number, nor count a dict's keys, at
run time; where Python's behaviour depends on that (how `str(x)` and `{x}`
become text, the truth of a list, `in`), the compiler decides by what it sees:
a literal, a built-in's result, or a name its function binds only to such
values. Where it cannot see, the caller picks a reading or refuses.
"""

import ast
import bisect

from nrx_engine import annotations, library, scopes


class Shapes:
    """Where each name is bound, and to what: a list literal, a dict literal
    or anything else. A name that one function binds to list literals only,
    wherever it is bound inside that function, holds a list."""

    def __init__(self, module):
        # Name to shape to the sorted (line, offset) places that bind it so.
        self.places = {}
        taken = set()  # the names of assignments whose value is seen
        bound = set()
        for node in ast.walk(module):
            if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                bound.add(node.id)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                bound.add(node.name)
        builtins = [name for name in library.list_builders() if name not in bound]
        for node in ast.walk(module):
            if isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
                target = node.targets[0] if isinstance(node, ast.Assign) else node.target
                if isinstance(node, ast.Assign) and len(node.targets) != 1:
                    continue
                if not isinstance(target, ast.Name) or node.value is None:
                    continue
                taken.add(id(target))
                if isinstance(node, ast.AugAssign):
                    # `+=` and `*=` keep a list a list; anything else has other
                    # bindings that say what it is.
                    continue
                self.add(target.id, value_shape(node.value, builtins), target)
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


def value_shape(node, builtins):
    """The shape of what `node` builds; `builtins`, the list built-ins that
    no name of the program's hides."""
    if isinstance(node, (ast.List, ast.Tuple, ast.ListComp)):
        return "list"
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) \
            and node.func.id in builtins:
        return "list"
    if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Mult)) \
            and "list" in (value_shape(node.left, builtins), value_shape(node.right, builtins)):
        return "list"  # joined or repeated
    if isinstance(node, (ast.Dict, ast.DictComp)):
        return "dict"
    return "other"


def shape(state, node):
    """"list" or "dict" when `node` surely gives one: a literal, a name its
    function binds to such literals only, or a value annotated so; else None."""
    if isinstance(node, ast.Name):
        owner = state.scope.owner(node.id)
        found = None if owner is None else state.shapes.of(node.id, owner.node)
    else:
        function = scopes.called_builtin(state, node)
        found = value_shape(node, [function.name] if function is not None
                            and function.gives == "list" else [])
        found = None if found == "other" else found
    if found is None:
        said = value_type(state, node)
        found = said.kind if said is not None and said.kind in ("list", "dict") else None
    return found


def has_key(state, node, key):
    """Whether the dict `node` surely has the member `key`: a dict literal
    with it, or a module constant holding one (members are never removed)."""
    literal = scopes.literal_of(state, node)
    return isinstance(literal, ast.Dict) and any(
        isinstance(name, ast.Constant) and name.value == key for name in literal.keys)


def is_text(state, node):
    """Whether `node` surely gives a string."""
    return kind(state, node) == "string"


def holds_text(state, node):
    """Whether the list `node` surely holds a string: a literal with one,
    or a list annotated `list[str]`."""
    if isinstance(node, (ast.List, ast.Tuple)):
        return any(is_text(state, item) for item in node.elts)
    said = value_type(state, node)
    return said is not None and said.kind == "list" and type_kind(said.item) == "string"


def is_list_value(state, node):
    """Whether `node`, which `shape` cannot place, surely gives a list: a
    list built-in, or the name of a module constant holding a list literal."""
    kind, what = scopes.module_name(state, node) or (None, None)
    if kind == "shared" and isinstance(what[1], (ast.List, ast.Tuple)):
        return True
    function = scopes.called_builtin(state, node)
    return function is not None and function.gives is not None


def kind(state, node, seen=()):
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
        sides = {kind(state, node.left, seen), kind(state, node.right, seen)}
        return "string" if "string" in sides else "number" if "number" in sides else None
    if isinstance(node, ast.IfExp):
        sides = {kind(state, node.body, seen), kind(state, node.orelse, seen)}
        return sides.pop() if len(sides) == 1 else None
    if isinstance(node, ast.Subscript) and isinstance(node.value, (ast.List, ast.Tuple)) \
            and node.value.elts:
        # An item of a literal list, as a loop over one takes it.
        items = {kind(state, item, seen) for item in node.value.elts}
        return items.pop() if len(items) == 1 else None
    if isinstance(node, ast.Subscript) and scopes.is_builtin(state, node.value, "range"):
        return "number"
    if isinstance(node, Unpacked):
        return unpacked_kind(state, node, seen)
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) \
            and state.scope.lookup(node.func.id) is None:
        found = call_kind(state, node.func)
        if found is None:
            fid = own_function(state, node)
            found = None if fid is None else result_kind(state, fid)
        return found
    if isinstance(node, ast.Name) and node.id not in seen:
        cache = state.scope.name_kinds
        key = (node.id, seen)
        if key not in cache:
            cache[key] = name_kind(state, node, seen)
        return cache[key]
    return type_kind(value_type(state, node, seen))


def type_kind(said):
    """The kind of a value of the annotated `Type` `said`, when it is a scalar."""
    return said.kind if said is not None and said.kind in ("string", "number", "bool",
                                                              "none") else None


def value_type(state, node, seen=()):
    """What the program's annotations say `node` gives: a name annotated in
    its function, a dataclass field, an item of an annotated list or dict,
    the result of a function annotated `-> T`; else None."""
    if isinstance(node, ast.Name):
        if node.id in seen:
            return None
        owner = state.scope.owner(node.id)
        return None if owner is None else annotations.of_name(state, owner.node, node.id)
    if isinstance(node, ast.Attribute) and node.attr in state.fields:
        return annotations.of_field(state, node.attr)
    if isinstance(node, ast.Subscript) and not isinstance(node.slice, ast.Slice):
        container = value_type(state, node.value, seen)
        if container is not None and container.kind in ("list", "dict"):
            return container.item
        return None
    if isinstance(node, ast.Call):
        fid = own_function(state, node)
        return None if fid is None else annotations.of_result(state, state.functions[fid][1])
    return None


def own_function(state, node):
    """The id of the program's function (or dataclass method) the call
    `node` calls, else None."""
    func = node.func
    if isinstance(func, ast.Attribute):
        method = library.method(func.attr)
        owners = state.methods.get(func.attr) if method is None or not method.available else None
        return owners[0][1] if owners and len(owners) == 1 else None
    found = scopes.module_name(state, func)
    return found[1] if found is not None and found[0] == "function" else None


def result_kind(state, fid):
    """The kind of every value the program's function `fid` returns, as its
    annotation says or its `return` statements show; None when they differ
    or it may fall off its end."""
    if fid in state.result_kinds:
        return state.result_kinds[fid]
    state.result_kinds[fid] = None  # a recursion sees nothing
    function = state.functions[fid][1]
    said = type_kind(annotations.of_result(state, function))
    if said is None and isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
        said = returned_kind(state, function)
    state.result_kinds[fid] = said
    return said


def returned_kind(state, function):
    body = function.body
    if not body or not isinstance(body[-1], (ast.Return, ast.Raise)):
        return None  # falling off the end returns None
    scope = scopes.Scope(function, None)
    # Bound, to no binding: only which names are local matters here.
    scope.locals = dict.fromkeys(scopes.function_names(function), -1)
    kinds = set()
    with state.reading_in(scope):
        for value in returned_values(function):
            kinds.add(None if value is None else kind(state, value))
    return kinds.pop() if len(kinds) == 1 else None


def returned_values(function):
    """The values the `return` statements of `function` give (not of functions inside it)."""
    values, stack = [], list(function.body)
    while stack:
        statement = stack.pop()
        if isinstance(statement, ast.Return):
            values.append(statement.value)
        elif not isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef,
                                        ast.Lambda)):
            stack.extend(child for child in ast.iter_child_nodes(statement)
                         if isinstance(child, ast.stmt) or isinstance(child, ast.match_case)
                         or isinstance(child, ast.excepthandler))
    return values


def number_type(state, node, seen=()):
    """Python's type of a number: "int" when `node` surely gives an int,
    "float" when it may give a float (a float literal, `/`, arithmetic on
    one), else None. The engine keeps no such type, and a float's text is
    not an int's."""
    if isinstance(node, ast.Constant):
        value = node.value
        return "float" if isinstance(value, float) else "int" if isinstance(value, int) else None
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        return number_type(state, node.operand, seen)
    if isinstance(node, ast.BinOp):
        return binary_type(state, node, seen)
    if isinstance(node, ast.IfExp):
        return either_type([number_type(state, node.body, seen),
                            number_type(state, node.orelse, seen)])
    if isinstance(node, ast.Subscript) and isinstance(node.value, (ast.List, ast.Tuple)):
        # An item of a literal list, as a loop over one takes it.
        return either_type([number_type(state, item, seen) for item in node.value.elts])
    if isinstance(node, ast.Subscript) and scopes.is_builtin(state, node.value, "range"):
        # `range` takes ints, and gives them.
        return "int"
    if isinstance(node, Unpacked):
        return unpacked_type(state, node, seen)
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) \
            and state.scope.lookup(node.func.id) is None and own_function(state, node) is None:
        return call_type(state, node, seen)
    if isinstance(node, ast.Name) and node.id not in seen:
        owner = state.scope.owner(node.id)
        if owner is None:
            found = scopes.module_name(state, node)
            if found is None or found[0] != "constant" or found[1]["k"] != "number":
                return None
            return "int" if isinstance(found[1]["v"], int) else "float"
        # A value the compiler cannot see is what the name's annotation says.
        said = annotated_number(value_type(state, node, seen))
        return either_type([said if value is None else
                            number_type(state, value, seen + (node.id,)) or said
                            for value in assigned_values(owner.node, node.id)])
    return annotated_number(value_type(state, node, seen))


def annotated_number(said):
    return said.number if said is not None and said.kind == "number" else None


def binary_type(state, node, seen):
    if isinstance(node.op, ast.Div):
        return "float"
    if type(node.op) not in (ast.Add, ast.Sub, ast.Mult, ast.FloorDiv, ast.Mod, ast.Pow):
        return None
    left, right = number_type(state, node.left, seen), number_type(state, node.right, seen)
    if "float" in (left, right):
        return "float"
    if left != "int" or right != "int":
        return None
    if isinstance(node.op, ast.Pow):
        # An int to a negative power is a float.
        exponent = node.right
        if not (isinstance(exponent, ast.Constant) and isinstance(exponent.value, int)):
            return None
        return "int" if exponent.value >= 0 else "float"
    return "int"


def call_type(state, node, seen):
    """`number_type` of a call of a name no function binds."""
    found = scopes.module_name(state, node.func)
    if found is not None:
        return "int" if found[0] == "math" else None
    function = library.function(node.func.id)
    if function is None or function.number is None:
        return None
    return function.number(state, node, seen)


def int_result(state, node, seen):
    """`number_type` of a built-in that gives an int (`len`, `int`)."""
    return "int"


def argument_type(state, node, seen):
    """`number_type` of `abs(x)`: x's."""
    return number_type(state, node.args[0], seen) if node.args else None


def rounded_type(state, node, seen):
    """`number_type` of `round(x)`, an int, and of `round(x, n)` (`ndigits=n`
    too), which keeps x's type."""
    if not node.args:
        return None  # refused where it is lowered
    digits = node.args[1:2] or [keyword.value for keyword in node.keywords
                                if keyword.arg == "ndigits"]
    if not digits or is_none(digits[0]):
        return "int"
    return argument_type(state, node, seen)


def extreme_type(state, node, seen):
    """`number_type` of `min` or `max` of two or more numbers."""
    if len(node.args) > 1 and not node.keywords:
        return either_type([number_type(state, arg, seen) for arg in node.args])
    return None


def is_none(node):
    return isinstance(node, ast.Constant) and node.value is None


def either_type(types):
    """The type of a value that is one of several: "float" when any may be."""
    if "float" in types:
        return "float"
    return "int" if types and all(found == "int" for found in types) else None


def call_kind(state, func):
    """`kind` of a call of the name `func`, which no function binds."""
    found = scopes.module_name(state, func)
    if found is None:
        function = library.function(func.id)
        return function.kind if function is not None else None
    return "number" if found[0] == "math" else None


def name_kind(state, node, seen):
    """`kind` of a name: that of every value its function assigns it."""
    owner = state.scope.owner(node.id)
    if owner is None:
        found = scopes.module_name(state, node)
        if found is None or found[0] != "constant":
            return None
        return {"null": "none", "bool": "bool", "number": "number",
                "string": "string"}[found[1]["k"]]
    said = type_kind(value_type(state, node, seen))
    kinds = set()
    for value in assigned_values(owner.node, node.id):
        found = None if value is None else kind(state, value, seen + (node.id,))
        # What the compiler cannot see, the name's annotation says.
        kinds.add(said if found is None else found)
    return kinds.pop() if len(kinds) == 1 else None


class Unpacked(ast.expr):
    """What a loop unpacks into its target at `index` from each item of
    `iterable` (`for sku, qty in pairs`)."""

    _fields = ("iterable", "index")


def unpacked_parts(state, node):
    """The nodes that give the item at `node.index` of each item of
    `node.iterable`, as far as the compiler sees them; else the `Type` the
    annotations say; else None."""
    iterable, at = node.iterable, node.index
    literal = scopes.literal_of(state, iterable)
    if isinstance(literal, (ast.List, ast.Tuple)):
        items = literal.elts
        if items and all(isinstance(item, (ast.List, ast.Tuple)) and len(item.elts) > at
                         for item in items):
            return [item.elts[at] for item in items]
        return None
    if isinstance(iterable, ast.Call) and isinstance(iterable.func, ast.Name):
        if scopes.is_builtin(state, iterable, "enumerate"):
            return [ast.Constant(0)] if at == 0 else (
                [ast.Subscript(iterable.args[0], ast.Name("i"), ast.Load())] if iterable.args
                else None)
        if scopes.is_builtin(state, iterable, "zip") and at < len(iterable.args):
            return [ast.Subscript(iterable.args[at], ast.Name("i"), ast.Load())]
    if isinstance(iterable, ast.Call) and isinstance(iterable.func, ast.Attribute) \
            and iterable.func.attr == "items" and "items" not in state.methods:
        literal = scopes.literal_of(state, iterable.func.value)
        if isinstance(literal, ast.Dict) and literal.keys:
            return list(literal.keys) if at == 0 else list(literal.values)
        return None
    said = value_type(state, iterable)
    if said is not None and said.kind == "list" and said.item is not None \
            and said.item.parts is not None and at < len(said.item.parts):
        return said.item.parts[at]
    return None


def unpacked_kind(state, node, seen):
    parts = unpacked_parts(state, node)
    if isinstance(parts, annotations.Type):
        return type_kind(parts)
    found = {kind(state, part, seen) for part in parts if part is not None} if parts else {None}
    return found.pop() if len(found) == 1 else None


def unpacked_type(state, node, seen):
    parts = unpacked_parts(state, node)
    if isinstance(parts, annotations.Type):
        return annotated_number(parts)
    return either_type([number_type(state, part, seen) for part in parts]) if parts else None


# Nodes whose names are their own.
NEW_SCOPES = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef, ast.ListComp,
              ast.GeneratorExp, ast.SetComp, ast.DictComp)

# What `except ... as NAME` binds: an exception is its message here.
CAUGHT = ast.JoinedStr(values=[])


def is_caught(state, node):
    """Whether the name `node` holds only exceptions its function caught."""
    owner = isinstance(node, ast.Name) and state.scope.owner(node.id)
    if not owner:
        return False
    values = assigned_values(owner.node, node.id)
    return bool(values) and all(value is CAUGHT for value in values)


def assigned_values(function, name):
    """The values a function's own body assigns to `name` (None for a value it
    cannot see: a parameter, an unpacked item, an augmented assignment's
    result)."""
    values = []
    if hasattr(function, "args"):
        arguments = function.args.posonlyargs + function.args.args
        if any(arg.arg == name for arg in arguments):
            values.append(None)
    # A lambda's body is one expression, which assigns nothing; a
    # comprehension binds in its `for` clauses.
    body = getattr(function, "generators", None) or getattr(function, "body", [])
    stack = list(body) if isinstance(body, list) else []
    while stack:
        node = stack.pop()
        if isinstance(node, NEW_SCOPES):
            continue
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(t, ast.Name) and t.id == name for t in targets):
                values.append(node.value)
        elif isinstance(node, ast.AugAssign):
            if isinstance(node.target, ast.Name) and node.target.id == name:
                values.append(ast.BinOp(ast.Name(name), node.op, node.value))
        elif isinstance(node, (ast.For, ast.comprehension)) and isinstance(node.target, ast.Name) \
                and node.target.id == name:
            # An item of the list walked: seen as `xs[i]` is.
            values.append(ast.Subscript(node.iter, ast.Name("i"), ast.Load()))
        elif isinstance(node, (ast.For, ast.comprehension)) \
                and isinstance(node.target, (ast.Tuple, ast.List)) \
                and any(isinstance(t, ast.Name) and t.id == name for t in node.target.elts):
            for at, target in enumerate(node.target.elts):
                if isinstance(target, ast.Name) and target.id == name:
                    values.append(Unpacked(node.iter, at))
        elif isinstance(node, (ast.For, ast.comprehension, ast.ExceptHandler, ast.withitem)):
            for target in ast.walk(getattr(node, "target", None) or ast.Pass()):
                if isinstance(target, ast.Name) and target.id == name:
                    values.append(None)
            if isinstance(node, ast.ExceptHandler) and node.name == name:
                values.append(CAUGHT)
        stack.extend(ast.iter_child_nodes(node))
    return values


def constant_keys(state, node):
    """The keys of the module constant dict `node` names, when the compiler
    knows them all, else None. It knows them while the program only reads the
    dict by its name, and sets only members it has: passed on, or stored, it
    might be given keys the compiler cannot see."""
    kind, what = scopes.module_name(state, node) or (None, None)
    if kind != "shared" or not isinstance(what[1], ast.Dict):
        return None
    literal = what[1]
    if not all(isinstance(key, ast.Constant) and isinstance(key.value, str) for key in literal.keys):
        return None
    keys = [key.value for key in literal.keys]
    if node.id not in state.dicts_kept:
        state.dicts_kept[node.id] = all(kept_use(state, use, set(keys))
                                        for use in name_uses(state, node.id))
    return keys if state.dicts_kept[node.id] else None


def name_uses(state, name):
    """(parent, node) of each use of `name` in the module."""
    if state.uses is None:
        state.uses = {}
        for parent in ast.walk(state.module):
            for child in ast.iter_child_nodes(parent):
                if isinstance(child, ast.Name):
                    state.uses.setdefault(child.id, []).append((parent, child))
    return state.uses.get(name, [])


def kept_use(state, use, keys):
    """Whether a use of a constant dict's name keeps its keys as written."""
    parent, node = use
    if isinstance(parent, ast.Subscript) and parent.value is node:
        if isinstance(parent.ctx, ast.Load):
            return True
        key = parent.slice
        return isinstance(key, ast.Constant) and key.value in keys
    if isinstance(parent, ast.Attribute) and parent.value is node:
        method = library.method(parent.attr)
        return method is not None and "dict" in method.reads
    if isinstance(parent, (ast.Compare, ast.For, ast.comprehension)):
        return True
    if isinstance(parent, ast.Call) and node in parent.args and isinstance(parent.func, ast.Name):
        return library.reads(parent.func.id, "dict")
    # Its own definition at the top level.
    return isinstance(parent, (ast.Assign, ast.AnnAssign)) and parent in state.module.body \
        and isinstance(node.ctx, ast.Store)


def builds_items_of(state, iterable, count):
    """Whether each item of `iterable` is a list of `count` values the
    compiler builds itself (`d.items()`, `zip` of as many lists), so that
    unpacking it needs no check."""
    if not isinstance(iterable, ast.Call):
        return False
    if isinstance(iterable.func, ast.Attribute) and iterable.func.attr == "items" \
            and "items" not in state.methods:
        return count == 2 and not iterable.args
    return scopes.is_builtin(state, iterable, "zip") and len(iterable.args) == count \
        and not any(isinstance(arg, ast.Starred) for arg in iterable.args)
