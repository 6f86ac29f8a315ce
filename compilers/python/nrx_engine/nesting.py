"""The bound on how deeply a program nests.

Each statement and expression is one level deeper than the one holding it (an
`elif` one deeper than its `if`, the operand of `not` one deeper than the
`not`). Lowering recurses once per level, so a program deeper than `LIMIT` is
refused at the first construct past it, before anything recurses over it.
"""

import ast
import io
import tokenize

LIMIT = 200

COUNTED = (ast.stmt, ast.expr, ast.excepthandler)


def too_deep(module):
    """The constructs past the limit, outermost only, and of those the ones to
    name: one for each construct within the limit whose parts go past it, the
    part that nests on if there is one."""
    deep, named = [], []
    stack = [(module, 0)]
    while stack:
        node, depth = stack.pop()
        children = list(ast.iter_child_nodes(node))
        if depth == LIMIT:
            past = [child for child in children if isinstance(child, COUNTED)]
            if past:
                deep.extend(past)
                nesting_on = [child for child in past
                              if any(isinstance(part, COUNTED) for part in ast.iter_child_nodes(child))]
                named.append((nesting_on or past)[0])
        for child in reversed(children):
            if depth < LIMIT or not isinstance(child, COUNTED):
                stack.append((child, depth + 1 if isinstance(child, COUNTED) else depth))
    return deep, named


# Keywords that, inside an expression, open a construct whose operand nests
# one level deeper.
NESTING_WORDS = {"not", "and", "or", "if", "else", "lambda", "await", "in", "is"}
# Operators that end one operand without nesting the next.
SEPARATORS = {",", ";", ":", "=", "->", ":="}
OPENING = {"(", "[", "{"}
CLOSING = {")", "]", "}"}


def place_from_tokens(source):
    """Where the nesting first goes past the limit, (line, column), read from
    the tokens alone: for a file too deep for Python's own parser, which gives
    up without a place. Levels are counted as `too_deep` does, closely enough
    to find the construct; (1, 1) when none is found."""
    try:
        return _scan(tokenize.generate_tokens(io.StringIO(source).readline))
    except (tokenize.TokenError, SyntaxError):
        return (1, 1)


def _scan(tokens):
    depth = 1  # the level of the statement at hand, `elif` chains included
    # `elif` branches in a row at each indentation: each is one level deeper.
    chains = [0]
    # Per open bracket: the levels reached since its last separator, and the
    # `lambda`s whose `:` is still to come.
    levels, lambdas = [0], [0]
    nested = 0  # the sum of `levels`
    line_start = True
    for token in tokens:
        kind, text = token.type, token.string
        if kind in (tokenize.NL, tokenize.COMMENT):
            continue
        if kind == tokenize.NEWLINE:
            line_start = True
            levels, lambdas, nested = [0], [0], 0
            continue
        if kind == tokenize.INDENT:
            depth += 1
            chains.append(0)
            continue
        if kind == tokenize.DEDENT:
            depth -= 1 + chains.pop()
            continue
        if line_start:
            line_start = False
            if text == "elif":
                chains[-1] += 1
                depth += 1
            elif text != "else":
                depth -= chains[-1]
                chains[-1] = 0
            if depth > LIMIT:
                return (token.start[0], token.start[1] + 1)
            continue
        operator = kind == tokenize.OP
        if operator and text in OPENING:
            levels[-1] += 1
            nested += 1
            levels.append(0)
            lambdas.append(0)
        elif operator and text in CLOSING:
            if len(levels) > 1:
                nested -= levels.pop()
                lambdas.pop()
        elif operator and text == ":" and lambdas[-1]:
            lambdas[-1] -= 1
        elif operator and text in SEPARATORS:
            nested -= levels[-1]
            levels[-1] = 0
        elif operator or (kind == tokenize.NAME and text in NESTING_WORDS):
            levels[-1] += 1
            nested += 1
            if text == "lambda":
                lambdas[-1] += 1
        else:
            continue
        if depth + nested > LIMIT:
            return (token.start[0], token.start[1] + 1)
    return (1, 1)
