"""What the program's annotations say a value is.

Annotations are never compiled, but they are the user's word on what a value
holds where the compiler cannot see it: a parameter (`order: Order`,
`names: list[str]`), a variable (`hour: int = a["hour"]`, or `sku: str` on a
line of its own), a dataclass field (`price: float`), a function's result
(`-> str`). A `Type` is what one annotation says, as far as the compiler
uses it; an annotation it cannot read says nothing.
"""

import ast

# Scalar annotations: the kind each gives, and for numbers Python's type.
SCALARS = {"str": ("string", None), "int": ("number", "int"), "float": ("number", "float"),
           "bool": ("bool", None)}
LISTS = {"list", "List", "tuple", "Tuple", "Sequence", "Iterable", "MutableSequence"}
DICTS = {"dict", "Dict", "Mapping", "MutableMapping"}


class Type:
    """`kind` is "string", "number", "bool", "none", "list", "dict" or a
    dataclass's name (`cls`); `number` is "int" or "float" for a number;
    `item` the `Type` of a list's items or a dict's values, when said."""

    def __init__(self, kind, number=None, item=None, cls=None, parts=None):
        self.kind = kind
        self.number = number
        self.item = item
        self.cls = cls
        # The `Type` of each item of a tuple of several (`tuple[str, int]`).
        self.parts = parts

    def same(self, other):
        return (other is not None and self.kind == other.kind and self.number == other.number
                and self.cls == other.cls)


def read(state, node):
    """The `Type` an annotation node says, or None."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        # A forward reference, `"Item"`.
        try:
            node = ast.parse(node.value, mode="eval").body
        except SyntaxError:
            return None
    if isinstance(node, ast.Constant) and node.value is None:
        return Type("none")
    args = []
    if isinstance(node, ast.Subscript):
        args = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        node = node.value
    name = read_name(node)
    if name is None:
        return None
    if name in SCALARS and not args:
        kind, number = SCALARS[name]
        return Type(kind, number)
    if name in LISTS:
        if name in ("tuple", "Tuple") and not (len(args) == 2 and is_ellipsis(args[1])):
            return Type("list", item=same_type(state, args),
                        parts=[read(state, arg) for arg in args])
        return Type("list", item=read(state, args[0]) if args else None)
    if name in DICTS:
        return Type("dict", item=read(state, args[1]) if len(args) == 2 else None)
    found = state.names.get(name)
    if found is not None and found[0] == "class" and not args:
        return Type("instance", cls=name)
    return None


def read_name(node):
    """The name an annotation is written with, `X` or `typing.X`, or None."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) \
            and node.value.id == "typing":
        return node.attr
    return None


def is_ellipsis(node):
    return isinstance(node, ast.Constant) and node.value is Ellipsis


def same_type(state, nodes):
    """The one `Type` all of `nodes` say, or None."""
    types = [read(state, node) for node in nodes]
    first = types[0] if types else None
    return first if first is not None and all(first.same(t) for t in types[1:]) else None


def of_name(state, function, name):
    """The `Type` the function `function` annotates its local `name` with (a
    parameter's annotation, or one of its own statements'), or None; None
    too when its annotations of the name disagree."""
    cache = state.annotated.setdefault(id(function), {})
    if name not in cache:
        nodes = []
        args = getattr(function, "args", None)
        if args is not None and not isinstance(function, ast.Lambda):
            nodes = [arg.annotation for arg in args.posonlyargs + args.args
                     if arg.arg == name and arg.annotation is not None]
        body = getattr(function, "body", [])
        stack = list(body) if isinstance(body, list) else []
        while stack:
            node = stack.pop()
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)):
                continue
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                    and node.target.id == name:
                nodes.append(node.annotation)
            stack.extend(ast.iter_child_nodes(node))
        cache[name] = same_type(state, nodes) if nodes else None
    return cache[name]


def of_field(state, field):
    """The `Type` every dataclass with the field `field` annotates it with, or None."""
    nodes = state.field_annotations.get(field, [])
    return same_type(state, nodes) if nodes else None


def of_result(state, function):
    """The `Type` a function's result annotation (`-> str`) says, or None."""
    returns = getattr(function, "returns", None)
    return read(state, returns) if returns is not None else None
