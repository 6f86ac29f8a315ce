"""Scopes and declarations: the binding each name refers to, resolved the
way Python resolves it, and each function's parameters and locals.

A name assigned in a function is local to it unless declared `nonlocal`;
other names are found in the enclosing functions, then among what the module
binds (its functions, constants and imports), then among the built-ins
programs have. Every local is declared at the top of its function, so a read
before the first assignment gives undefined; captures are the back end's.
"""

import ast
import builtins

from nrx_engine import expressions, library, messages, statements
from nrx_engine.refusals import Refusal
from nrx_engine.syntax import constant_value


class Scope:
    """One function (top-level, nested `def`, `lambda` or comprehension) and
    the names it binds."""

    def __init__(self, node, parent, is_entry=False):
        self.node = node
        self.parent = parent
        self.is_entry = is_entry
        self.locals = {}  # name -> binding
        self.nonlocals = set()
        # The kind of a name, by (name, names being followed): a chain of
        # assignments reads each name many times.
        self.name_kinds = {}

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


def lower_function(state, node, is_entry=False):
    """The IR of a `def` or `lambda` inside the function being lowered (at
    the top level: inside none)."""
    with state.entering(Scope(node, state.scope, is_entry)):
        if isinstance(node, ast.Lambda):
            return lower_lambda(state, node)
        return lower_def(state, node)


def lower_lambda(state, node):
    params = parameters(state, node.args)
    body = [{"k": "return", "value": expressions.expr(state, node.body),
             "span": state.span(node.body)}]
    return {"name": "lambda", "params": params, "body": body, "span": state.span(node)}


def lower_def(state, node):
    params = parameters(state, node.args)
    body = declare_locals(state, node) + statements.block(state, node.body)
    if not node.body or not isinstance(node.body[-1], (ast.Return, ast.Raise)):
        # Falling off the end returns None, as in Python.
        body.append({"k": "return", "value": {"k": "null"}, "span": state.span(node)})
    return {"name": node.name, "params": params, "body": body, "span": state.span(node)}


def declare_locals(state, node):
    """The declarations of the locals of the function `node`, its `nonlocal`
    names checked against the functions around it."""
    scope = state.scope
    names, nonlocals = locals_of(node.body)
    for name in nonlocals:
        if name in scope.locals:
            raise Refusal(node, messages.nonlocal_parameter(name))
        if scope.parent is None or scope.parent.lookup(name) is None:
            raise Refusal(node, messages.no_nonlocal(name))
        scope.nonlocals.add(name)
    declares = []
    for name in names:
        if name in scope.locals or name in scope.nonlocals:
            continue
        scope.locals[name] = state.new_binding()
        declares.append({"k": "declare", "binding": scope.locals[name], "span": state.span(node)})
    return declares


def parameters(state, args):
    scope = state.scope
    if args.vararg or args.kwarg or args.kwonlyargs:
        raise Refusal(scope.node, messages.POSITIONAL_PARAMETERS)
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in zip(positional, defaults):
        if arg.arg in scope.locals:
            raise Refusal(arg, messages.duplicate_parameter(arg.arg))
        scope.locals[arg.arg] = state.new_binding()
        param = {"binding": scope.locals[arg.arg]}
        if default is not None:
            value = constant_value(default)
            if value is None:
                raise Refusal(default, messages.PARAMETER_DEFAULT)
            param["default"] = value
        params.append(param)
    return params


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


def function_names(function):
    """The names a function binds itself: its parameters and locals."""
    args = function.args
    names = {arg.arg for arg in args.posonlyargs + args.args}
    names.update(locals_of(function.body)[0])
    return names


def resolve(state, node):
    """What a name refers to: ("binding", id) or what the module binds."""
    binding = state.scope.lookup(node.id)
    if binding is not None:
        return ("binding", binding)
    found = state.names.get(node.id)
    if found is not None:
        return found
    if library.is_builtin(node.id):
        return ("builtin", node.id)
    row = library.function(node.id)
    if row is not None and hasattr(builtins, node.id):
        raise Refusal(node, messages.not_available(node.id, row.hint))
    raise Refusal(node, messages.not_defined(node.id, library.available()))


def module_name(state, node):
    """What the module binds to `node` when it is a name no function binds,
    else None."""
    if isinstance(node, ast.Name) and state.scope.lookup(node.id) is None:
        return state.names.get(node.id)
    return None


def literal_of(state, node):
    """The literal `node` stands for: the value of the module constant it
    names, else `node` itself."""
    kind, what = module_name(state, node) or (None, None)
    return what[1] if kind == "shared" else node


def is_module(state, node):
    """Whether `node` names the module `norvane` (`import norvane`)."""
    return module_name(state, node) == ("module", None)


def is_builtin(state, node, name):
    """Whether `node` calls the built-in `name`."""
    return (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
            and resolve(state, node.func) == ("builtin", name))


def called_builtin(state, node):
    """The `library` row of the built-in function `node` calls, else None."""
    if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)):
        return None
    kind, name = resolve(state, node.func)
    return library.function(name) if kind == "builtin" else None
