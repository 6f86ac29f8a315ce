"""Refusals: the exception that carries one.

A phase raises `Refusal` at the construct it cannot compile; the statement or
expression around it notes the refusal and lowering goes on, so that a file is
refused for all its faults at once. The texts are in `messages`.
"""

import ast

from nrx_engine import messages


class Refusal(Exception):
    """A construct outside the subset, at `node` (None: the top of the file)."""

    def __init__(self, node, message):
        super().__init__(message)
        self.node = node
        self.message = message


def refuse_construct(node):
    return Refusal(node, messages.construct(node))


def operator_text(op):
    return {
        ast.BitAnd: "&", ast.BitOr: "|", ast.BitXor: "^", ast.LShift: "<<", ast.RShift: ">>",
        ast.MatMult: "@", ast.Invert: "~", ast.UAdd: "+", ast.In: "in", ast.NotIn: "not in",
    }.get(type(op), type(op).__name__)
