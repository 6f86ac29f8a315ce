"""Lowers one program file of the supported Python subset to the core IR.

The phases share one `state.State`, each in a file of its own:
`toplevel` (imports, constants, dataclasses, the entry), `scopes` (names,
parameters and locals), `statements`, `expressions`, `calls`, `containers`
(lists, dicts, comprehensions), `text` (numbers and text), `durable` (the
durable operations) and `kinds` (what the compiler sees a value is).
Anything outside the subset is refused with its place (`refusals`), in the
words of `messages`.
"""

import ast
import re

from nrx_engine import callbacks, messages, nesting, refused, toplevel
from nrx_engine.spans import Spans
from nrx_engine.state import State

FRONTEND = "python"
SEMANTICS = "py.subset.v1"

# Larger sources are refused before they are read further: everything below
# costs time and memory in proportion to the source.
MAX_SOURCE_BYTES = 1 << 20

# Lowering, and writing the IR, recurse a few frames per level of nesting,
# which `nesting` bounds.
RECURSION_LIMIT = 20 * nesting.LIMIT + 1000


def lower(source, filename):
    """The core IR document of one program file, as plain JSON data."""
    size = len(source.encode("utf-8", "surrogatepass"))
    if size > MAX_SOURCE_BYTES:
        raise refused(filename, [(1, 1, messages.too_large(size))])
    module = parse(source, filename)
    spans = Spans(re.split(r"\r\n|\r|\n", source))
    deep, named = nesting.too_deep(module)
    state = State(module, spans, deep, named)
    functions = toplevel.lower_module(state)
    found = [(refusal.node, refusal.message) for refusal in state.refusals]
    if not deep:
        # A callback too deep to compile is refused above already.
        found += callbacks.check(module, filename)
    document = {
        "ir_version": 1,
        "frontend": FRONTEND,
        "semantics": SEMANTICS,
        "file": filename,
        "functions": functions,
    }
    if state.constants:
        document["constants"] = state.constants
    if found:
        error = refused(filename, [tuple(spans.start(node)) + (message,) for node, message in found])
        # The rest of the program, for the back end's refusals of the same wave.
        error.document = None if deep else document
        raise error
    return document


def parse(source, filename):
    """The module `source` holds; what Python cannot parse is refused with its place."""
    try:
        return ast.parse(source, filename)
    except SyntaxError as error:
        if error.lineno:
            place = (error.lineno, max(error.offset or 1, 1))
        else:
            place = nul_place(source)
        raise refused(filename, [place + (messages.invalid_syntax(error.msg),)]) from None
    except ValueError as error:  # a NUL character in the source
        raise refused(filename, [nul_place(source) + (messages.invalid_source(error),)]) from None
    except (MemoryError, RecursionError):
        # Python's parser gives up on deep nesting without saying where.
        place = nesting.place_from_tokens(source)
        raise refused(filename, [place + (messages.TOO_DEEP,)]) from None


def nul_place(source):
    """The place of the first NUL character, else the top of the file."""
    at = source.find("\0")
    if at < 0:
        return (1, 1)
    before = re.split(r"\r\n|\r|\n", source[:at])
    return (len(before), len(before[-1]) + 1)
