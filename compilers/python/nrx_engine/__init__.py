"""The Python compiler of Norvane programs.

`compile` turns the source of one program file into a program artifact, which
`artifact_json` writes as text. A source outside the supported subset raises
`CompileError` naming the place at fault.

Importing this package loads nothing beyond it: `norvane` imports it on every
compile just to read `PACKAGE_VERSION`, so the compiler itself is loaded only
when `compile` is called.
"""

PACKAGE_VERSION = "26.10.3"

__all__ = ["PACKAGE_VERSION", "CompileError", "compile", "artifact_json"]

# Refusals shown after the first one; the rest are only counted.
MORE_REFUSALS_SHOWN = 20


class CompileError(Exception):
    """A program the compiler refuses.

    `filename` is the file as the caller named it; `span`, when the place is
    known, a dict with the 1-based `line` and `column` where the fault starts.
    When the file has several faults, the message goes on with the others,
    one `file:line:column: message` a line.
    """

    def __init__(self, message, filename="program.py", span=None):
        super().__init__(message)
        self.message = message
        self.filename = filename
        self.span = span

    def __str__(self):
        if self.span:
            return f"{self.filename}:{self.span['line']}:{self.span['column']}: {self.message}"
        return f"{self.filename}: {self.message}"


def refused(filename, refusals):
    """One `CompileError` for every refusal of a file, each a (line, column,
    message), in the order of their places."""
    ordered = sorted(dict.fromkeys(refusals), key=lambda refusal: (refusal[0], refusal[1]))
    line, column, message = ordered[0]
    from nrx_engine import messages

    others = [f"{filename}:{at}:{col}: {text}"
              for at, col, text in ordered[1:MORE_REFUSALS_SHOWN + 1]]
    hidden = len(ordered) - 1 - len(others)
    if hidden:
        others.append(messages.more_refusals(hidden))
    text = "\n".join([message] + others)
    error = CompileError(text, filename, {"line": line, "column": column})
    error.refusals = ordered
    return error


class Artifact:
    """A compiled program: the artifact text exactly as the back end wrote it."""

    def __init__(self, text):
        self.text = text


def compile(source, filename="program.py"):  # noqa: A001 - the name callers use
    """Compiles one program file; raises `CompileError` when it is refused."""
    import gc
    import sys

    from nrx_engine import backend, lower, messages

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, lower.RECURSION_LIMIT))
    # The syntax tree and the IR hold no cycles; the collector, walking every
    # object it holds again and again, would make compile time grow faster
    # than the source.
    collecting = gc.isenabled()
    gc.disable()
    try:
        try:
            document = lower.lower(source, filename)
        except CompileError as error:
            if getattr(error, "document", None) is None:
                raise
            raise backend.with_refusals(error.document, error.refusals, filename) from None
        return Artifact(backend.run(document, filename))
    except RecursionError:
        # Nesting is bounded before anything recurses; this is the last guard.
        raise refused(filename, [(1, 1, messages.TOO_DEEP)]) from None
    finally:
        if collecting:
            gc.enable()
        sys.setrecursionlimit(limit)


def artifact_json(artifact):
    """The artifact text, unchanged."""
    return artifact.text
