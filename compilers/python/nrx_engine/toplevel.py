"""The top level of a program file: imports, module constants, `def`
functions, `@dataclass` classes and the one `@program` entry.

The top-level statements are read first, in order, so that every function
sees what the module binds once it has run; then each function is lowered.
"""

import ast

from nrx_engine import durable, library, messages, raises, scopes
from nrx_engine.refusals import Refusal
from nrx_engine.syntax import BINARY, constant_value, is_docstring

# Modules whose imports only serve type annotations, which are never compiled.
ANNOTATION_MODULES = {"__future__", "typing"}


def lower_module(state):
    """The IR of the module's functions; `state.refusals` holds what was refused."""
    entry = None
    for statement in state.module.body:
        try:
            state.check_depth(statement)
            entry = declare_top_statement(state, statement, entry)
        except Refusal as refusal:
            state.refuse(refusal)
    if entry is None:
        state.refuse(Refusal(None, messages.NO_ENTRY))
    functions = []
    for fid, node, is_entry in state.functions:
        try:
            functions.append(lower_top_function(state, fid, node, is_entry))
        except Refusal as refusal:
            state.refuse(refusal)
    return functions + list(state.helpers.values())


def declare_top_statement(state, statement, entry):
    """Takes in one top-level statement; the entry found so far."""
    if isinstance(statement, ast.ImportFrom):
        declare_import_from(state, statement)
    elif isinstance(statement, ast.Import):
        declare_import(state, statement)
    elif isinstance(statement, ast.AsyncFunctionDef):
        if not is_entry(state, statement):
            state.names[statement.name] = ("refused", None)
            raise Refusal(statement, messages.ASYNC_HELPER)
        if entry is not None:
            state.names[statement.name] = ("refused", None)
            raise Refusal(statement, messages.SECOND_ENTRY)
        declare_function(state, statement, True)
        return statement
    elif isinstance(statement, ast.FunctionDef):
        declare_function(state, statement, False)
        if statement.decorator_list:
            raise Refusal(statement.decorator_list[0], messages.HELPER_DECORATOR)
    elif isinstance(statement, (ast.Assign, ast.AnnAssign)):
        declare_constant(state, statement)
    elif isinstance(statement, ast.ClassDef):
        state.names[statement.name] = ("refused", None)
        if is_exception_class(state, statement):
            declare_exception_class(state, statement)
        else:
            declare_dataclass(state, statement)
    elif not (is_docstring(statement) or isinstance(statement, ast.Pass)):
        raise Refusal(statement, messages.TOP_LEVEL)
    return entry


def declare_import_from(state, statement):
    if statement.level == 0 and statement.module in ANNOTATION_MODULES:
        return
    if statement.level == 0 and statement.module == "dataclasses" \
            and [alias.name for alias in statement.names] == ["dataclass"]:
        state.names[statement.names[0].asname or "dataclass"] = ("dataclass", None)
        return
    if statement.level == 0 and statement.module == "asyncio" \
            and all(alias.name == "gather" for alias in statement.names):
        for alias in statement.names:
            state.names[alias.asname or alias.name] = ("norvane", "gather")
        return
    if statement.level == 0 and statement.module == "math" \
            and all(library.math_function(alias.name) for alias in statement.names):
        for alias in statement.names:
            state.names[alias.asname or alias.name] = ("math", alias.name)
        return
    if statement.level != 0 or statement.module != "norvane":
        for alias in statement.names:
            state.names[alias.asname or alias.name] = ("refused", None)
        module = statement.module if statement.level == 0 else None
        raise Refusal(statement, messages.import_refused(module))
    for alias in statement.names:
        if alias.name not in durable.NORVANE_NAMES:
            state.names[alias.asname or alias.name] = ("refused", None)
            state.refuse(Refusal(alias, messages.not_in_norvane(alias.name,
                                                                sorted(durable.NORVANE_NAMES))))
            continue
        state.names[alias.asname or alias.name] = ("norvane", alias.name)


def declare_import(state, statement):
    for alias in statement.names:
        if alias.name in ANNOTATION_MODULES:
            continue
        if alias.name in ("math", "asyncio"):
            state.names[alias.asname or alias.name] = (alias.name, None)
            continue
        if alias.name != "norvane":
            state.names[alias.asname or alias.name.partition(".")[0]] = ("refused", None)
            state.refuse(Refusal(alias, messages.import_refused(alias.name)))
            continue
        state.names[alias.asname or alias.name] = ("module", None)


def is_entry(state, statement):
    """Whether the `async def` `statement` is marked `@program`."""
    if len(statement.decorator_list) != 1:
        return False
    decorator = statement.decorator_list[0]
    return (isinstance(decorator, ast.Name)
            and state.names.get(decorator.id) == ("norvane", "program"))


def declare_function(state, statement, is_entry):
    fid = len(state.functions)
    state.functions.append((fid, statement, is_entry))
    state.names[statement.name] = ("function", fid)


def declare_constant(state, statement):
    """`NAME = value`, or names unpacked from a tuple of as many values:
    `A, B = 8, 18`."""
    target = statement.targets[0] if isinstance(statement, ast.Assign) else statement.target
    if isinstance(statement, ast.Assign) and len(statement.targets) != 1:
        raise Refusal(statement, messages.ONE_NAME)
    if isinstance(target, (ast.Tuple, ast.List)) and statement.value is not None:
        values = statement.value
        if not (isinstance(values, (ast.Tuple, ast.List)) and len(values.elts) == len(target.elts)
                and all(isinstance(name, ast.Name) for name in target.elts)):
            for name in target.elts:
                if isinstance(name, ast.Name):
                    state.names[name.id] = ("refused", None)
            raise Refusal(statement, messages.TOP_UNPACK)
        for name, value in zip(target.elts, values.elts):
            declare_constant_value(state, statement, name, value)
        return
    if not isinstance(target, ast.Name) or statement.value is None:
        raise Refusal(statement, messages.TOP_NAME)
    declare_constant_value(state, statement, target, statement.value)


def declare_constant_value(state, statement, target, node):
    """A literal is read where it is used; any other plain value is built
    once per execution and shared."""
    value = constant_value(node)
    if value is not None:
        state.names[target.id] = ("constant", value)
        return
    try:
        value = plain_value(state, node)
    except Refusal:
        state.names[target.id] = ("refused", None)
        raise
    binding = state.new_binding()
    state.constants.append({"binding": binding, "value": value,
                            "span": state.span(statement)})
    state.names[target.id] = ("shared", (binding, node))


def plain_value(state, node):
    """The IR of a module constant's value: literals, lists and dicts of
    them, arithmetic, and the names of earlier constants."""
    value = constant_value(node)
    if value is not None:
        return value
    if isinstance(node, (ast.List, ast.Tuple)):
        return {"k": "array", "elements": [plain_value(state, e) for e in node.elts],
                "span": state.span(node)}
    if isinstance(node, ast.Dict):
        members = []
        for key, item in zip(node.keys, node.values):
            if not (isinstance(key, ast.Constant) and isinstance(key.value, str)):
                raise Refusal(key if key is not None else item, messages.DICT_KEYS)
            members.append({"key": key.value, "value": plain_value(state, item)})
        return {"k": "object", "members": members, "span": state.span(node)}
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.Not)):
        return {"k": "unary", "op": "neg" if isinstance(node.op, ast.USub) else "not",
                "operand": plain_value(state, node.operand), "span": state.span(node)}
    if isinstance(node, ast.BinOp) and type(node.op) in BINARY:
        return {"k": "binary", "op": BINARY[type(node.op)],
                "left": plain_value(state, node.left), "right": plain_value(state, node.right),
                "span": state.span(node)}
    if isinstance(node, ast.Name):
        kind, what = state.names.get(node.id, (None, None))
        if kind == "constant":
            return dict(what)
        if kind == "shared":
            return {"k": "binding", "binding": what[0], "span": state.span(node)}
    raise Refusal(node, messages.PLAIN_VALUE)


def is_exception_class(state, node):
    """Whether the class `node` derives from an exception class."""
    return any(raises.exception_class(state, base) is not None for base in node.bases)


def declare_exception_class(state, node):
    """`class XError(Exception): pass`: an exception is its message here, so
    the class holds nothing else; its base serves `except`."""
    if len(node.bases) != 1 or node.keywords or node.decorator_list:
        raise Refusal(node, messages.EXCEPTION_BASE)
    for statement in node.body:
        if not (is_docstring(statement) or isinstance(statement, ast.Pass)):
            raise Refusal(statement, messages.EXCEPTION_BODY)
    state.errors[node.name] = raises.exception_class(state, node.bases[0])
    state.names[node.name] = ("exception", node.name)


def declare_dataclass(state, node):
    """A `@dataclass`: its instances are dicts of its fields, built by a
    constructor function; its methods are functions taking the dict as
    `self`."""
    if node.bases or node.keywords:
        raise Refusal(node, messages.INHERITANCE)
    if not (len(node.decorator_list) == 1 and isinstance(node.decorator_list[0], ast.Name)
            and state.names.get(node.decorator_list[0].id) == ("dataclass", None)):
        raise Refusal(node, messages.DATACLASS_ONLY)
    fields, methods = [], []
    for statement in node.body:
        if isinstance(statement, ast.AnnAssign) and isinstance(statement.target, ast.Name):
            check_field(statement, fields)
            fields.append((statement.target.id, statement.value))
        elif isinstance(statement, ast.FunctionDef):
            check_method(statement)
            methods.append(statement)
        elif not (is_docstring(statement) or isinstance(statement, ast.Pass)):
            raise Refusal(statement, messages.DATACLASS_BODY)
    fid = len(state.functions)
    state.functions.append((fid, node, False))
    state.classes[fid] = fields
    state.names[node.name] = ("class", fid)
    state.fields.update(name for name, _ in fields)
    for statement in node.body:
        if isinstance(statement, ast.AnnAssign) and isinstance(statement.target, ast.Name):
            state.field_annotations.setdefault(statement.target.id, []).append(statement.annotation)
    for method in methods:
        state.methods.setdefault(method.name, []).append((node.name, len(state.functions)))
        state.method_class[id(method)] = node.name
        state.functions.append((len(state.functions), method, False))


def check_field(statement, fields):
    """Refuses a field that cannot follow `fields`, or whose default is not a constant."""
    if statement.value is not None and constant_value(statement.value) is None:
        raise Refusal(statement.value, messages.FIELD_DEFAULT)
    if fields and fields[-1][1] is not None and statement.value is None:
        raise Refusal(statement, messages.FIELD_ORDER)


def check_method(statement):
    """Refuses a method that is not a plain one taking `self`."""
    if statement.decorator_list:
        raise Refusal(statement.decorator_list[0], messages.METHOD_DECORATOR)
    if not statement.args.posonlyargs + statement.args.args:
        raise Refusal(statement, messages.METHOD_SELF)
    method = library.method(statement.name)
    if method is not None and method.available:
        raise Refusal(statement, messages.method_taken(statement.name))
    if statement.name.startswith("__"):
        raise Refusal(statement, messages.special_method(statement.name))


def lower_constructor(state, fid, node):
    """The function that builds an instance: the fields in order, as a dict."""
    params, members = [], []
    for name, default in state.classes[fid]:
        binding = state.new_binding()
        param = {"binding": binding}
        if default is not None:
            param["default"] = constant_value(default)
        params.append(param)
        members.append({"key": name, "value": {"k": "binding", "binding": binding}})
    span = state.span(node)
    return {"id": fid, "name": node.name, "params": params, "span": span,
            "body": [{"k": "return", "value": {"k": "object", "members": members},
                      "span": span}]}


def lower_top_function(state, fid, node, is_entry):
    if isinstance(node, ast.ClassDef):
        return lower_constructor(state, fid, node)
    function = scopes.lower_function(state, node, is_entry)
    function["id"] = fid
    if is_entry:
        function["entry"] = True
    return function
