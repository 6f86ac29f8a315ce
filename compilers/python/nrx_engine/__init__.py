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


class CompileError(Exception):
    """A program the compiler refuses.

    `filename` is the file as the caller named it; `span`, when the place is
    known, a dict with the 1-based `line` and `column` where the fault starts.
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


class Artifact:
    """A compiled program: the artifact text exactly as the back end wrote it."""

    def __init__(self, text):
        self.text = text


def compile(source, filename="program.py"):  # noqa: A001 - the name callers use
    """Compiles one program file; raises `CompileError` when it is refused."""
    from nrx_engine import backend, lower

    try:
        ir = lower.lower(source, filename)
        return Artifact(backend.run(ir, filename))
    except RecursionError:
        # Parsing, lowering and writing the IR all recurse once per level.
        raise CompileError("the program nests too deeply to compile", filename) from None


def artifact_json(artifact):
    """The artifact text, unchanged."""
    return artifact.text
