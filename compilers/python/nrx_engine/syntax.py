"""What a syntax node says by itself, with no name resolved: its constant
value, its operator's word in the core IR, whether reading it twice is safe."""

import ast
import math

from nrx_engine import messages
from nrx_engine.refusals import Refusal

# Numbers are doubles: an integer beyond this would silently change.
MAX_EXACT_INT = 2**53

BINARY = {
    ast.Add: "add", ast.Sub: "sub", ast.Mult: "mul", ast.Div: "div", ast.Mod: "rem",
    ast.Pow: "pow", ast.FloorDiv: "floor_div",
}
OPERATOR_SIGNS = {
    ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: "/", ast.Mod: "%", ast.Pow: "**",
    ast.FloorDiv: "//",
}
COMPARE = {
    ast.Eq: "eq", ast.NotEq: "ne", ast.Lt: "lt", ast.LtE: "le", ast.Gt: "gt", ast.GtE: "ge",
    ast.Is: "same", ast.IsNot: "not_same",
}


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
            raise Refusal(node, messages.BIG_INTEGER)
        return {"k": "number", "v": value}
    if math.isnan(value):
        return {"k": "number", "v": "NaN"}
    if math.isinf(value):
        return {"k": "number", "v": "Infinity" if value > 0 else "-Infinity"}
    if value == 0 and math.copysign(1.0, value) < 0:
        return {"k": "number", "v": "-0"}
    return {"k": "number", "v": value}


def is_docstring(statement):
    return isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant)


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
