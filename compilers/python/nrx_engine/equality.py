"""When `==` (and `in` over a list) may be the engine's equality.

A dataclass instance is a dict here: values carry no classes, so the engine
finds an instance equal to a dict, or to an instance of another class, with
the same members, where Python finds them unequal. A comparison is the
engine's where that cannot happen, surely false where the compiler sees that
Python's answer is, and refused elsewhere.
"""

import ast

from nrx_engine import kinds, messages, scopes
from nrx_engine.refusals import Refusal


def decide(state, node, left, right, operator):
    """"eq" when the engine's equality gives Python's answer for `left ==
    right`, "unequal" when Python's is surely False; else refused at `node`.
    `operator` names the comparison in the refusal."""
    if not state.classes or class_free(state, left) or class_free(state, right):
        return "eq"
    left_class, right_class = instance_class(state, left), instance_class(state, right)
    if left_class and right_class:
        return "eq" if left_class == right_class else "unequal"
    left_free, right_free = instance_free(state, left), instance_free(state, right)
    if left_free and right_free:
        return "eq"
    if (left_class and right_free) or (right_class and left_free):
        return "unequal"
    raise Refusal(node, messages.class_equality(operator))


def decide_membership(state, node, item, items, operator):
    """`decide` for `item in items`: each item of a literal list on its own,
    the items of a list annotated `list[T]` as `T`."""
    said = kinds.value_type(state, items) if state.classes else None
    if said is not None and said.kind == "list" and said.item is not None:
        if kinds.type_kind(said.item) is not None or class_free(state, item):
            return "eq"
        if said.item.kind == "instance":
            found = instance_class(state, item)
            if found is not None:
                return "eq" if found == said.item.cls else "unequal"
            if instance_free(state, item):
                return "unequal"
    if not isinstance(items, (ast.List, ast.Tuple)) or not state.classes:
        return decide(state, node, item, items, operator)
    found = {decide(state, node, item, each, operator) for each in items.elts}
    if len(found) > 1:
        raise Refusal(node, messages.class_equality(operator))
    return found.pop() if found else "eq"


def class_free(state, node):
    """Whether `node` surely holds no instance, nor a dict whose keys are a
    dataclass's fields, at any depth: nothing the engine could take for one."""
    if kinds.kind(state, node) is not None:
        return True
    if isinstance(node, (ast.List, ast.Tuple)):
        return all(class_free(state, item) for item in node.elts)
    if isinstance(node, ast.Dict):
        if any(not (isinstance(key, ast.Constant) and isinstance(key.value, str)) for key in node.keys):
            return False
        keys = frozenset(key.value for key in node.keys)
        return (all(keys != frozenset(name for name, _ in fields) for fields in state.classes.values())
                and all(class_free(state, value) for value in node.values))
    return False


def instance_class(state, node, seen=()):
    """The dataclass `node` is surely an instance of, else None."""
    if isinstance(node, ast.Call):
        found = scopes.module_name(state, node.func)
        return state.functions[found[1]][1].name if found and found[0] == "class" else None
    said = kinds.value_type(state, node, seen)
    if said is not None and said.kind == "instance":
        return said.cls
    if not isinstance(node, ast.Name) or node.id in seen:
        return None
    owner = state.scope.owner(node.id)
    if owner is None:
        return None
    args = getattr(owner.node, "args", None)
    if args is not None and (args.posonlyargs + args.args)[:1] \
            and (args.posonlyargs + args.args)[0].arg == node.id:
        found = state.method_class.get(id(owner.node))
        if found is not None:
            return found  # `self`
    classes = {None if value is None else instance_class(state, value, seen + (node.id,))
               for value in kinds.assigned_values(owner.node, node.id)}
    return classes.pop() if len(classes) == 1 else None


def instance_free(state, node, seen=()):
    """Whether `node` surely holds no instance at any depth: a value from
    outside the program (an argument of the entry, a durable operation's
    result), a part of one, a literal of such values."""
    if kinds.kind(state, node) is not None or isinstance(node, ast.Await):
        return True
    if isinstance(node, (ast.List, ast.Tuple)):
        return all(instance_free(state, item, seen) for item in node.elts)
    if isinstance(node, ast.Dict):
        return all(instance_free(state, value, seen) for value in node.values)
    if isinstance(node, ast.Subscript):
        return instance_free(state, node.value, seen)
    if isinstance(node, ast.Name) and node.id not in seen:
        return name_instance_free(state, node, seen)
    return False


def name_instance_free(state, node, seen):
    owner = state.scope.owner(node.id)
    if owner is None:
        return False  # a module constant's list or dict may be given an instance
    values = kinds.assigned_values(owner.node, node.id)
    args = getattr(owner.node, "args", None)
    if owner.is_entry and any(arg.arg == node.id for arg in args.posonlyargs + args.args):
        values = values[1:]  # the entry's arguments come from outside
        if not values:
            return True
    return bool(values) and all(value is not None and instance_free(state, value, seen + (node.id,))
                                for value in values)
