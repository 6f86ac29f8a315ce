"""Hands the core IR to the shared compiler back end, `nrx-backend`."""

import json
import os
import subprocess

from nrx_engine import CompileError, messages, refused

# Exit status of a refusal: a JSON line on standard error for each, naming
# its place.
REFUSED = 2

# The back end bounds the depth of the IR, which a program within the front
# end's own bound may still pass (a lambda is three levels of IR, each operand
# of a long `and` one): refused in the front end's words.
IR_TOO_DEEP = "core IR: nodes nested deeper than"


def program():
    """The back end: `NRX_BACKEND` when set, else `nrx-backend` on the search path."""
    return os.environ.get("NRX_BACKEND") or "nrx-backend"


def run(ir, filename):
    """The artifact text the back end writes for `ir`; its refusal as a `CompileError`."""
    backend = program()
    # ASCII JSON: a lone surrogate in a string reaches the back end as an
    # escape, which it refuses at the string's place.
    document = json.dumps(ir, separators=(",", ":")).encode("ascii")
    try:
        done = subprocess.run([backend], input=document, capture_output=True, check=False)
    except OSError as error:
        raise CompileError(messages.backend_not_started(backend, error.strerror),
                           filename) from None
    if done.returncode == 0:
        return done.stdout.decode("utf-8")
    report = done.stderr.decode("utf-8", "replace").strip()
    if done.returncode == REFUSED:
        refusals = [_refusal(line) for line in report.splitlines()]
        if refusals and None not in refusals:
            raise refused(filename, [_placed(refusal) for refusal in refusals])
    raise CompileError(messages.backend_failed(done.returncode, report), filename)


def with_refusals(document, own, filename):
    """The back end's refusals of what the front end could lower, with the
    front end's own `own` (line, column, message), as one `CompileError`; the
    front end's alone when the back end could not judge the rest."""
    listed = [{"line": line, "column": column, "message": message} for line, column, message in own]
    try:
        run(dict(document, refusals=listed), filename)
    except CompileError as error:
        merged = getattr(error, "refusals", None)
        if merged is not None and set(own) <= set(merged):
            return error
    return refused(filename, own)


def _placed(refusal):
    """(line, column, message) of a back-end refusal; one of the whole file at its top."""
    message = refusal["message"]
    if message.startswith(IR_TOO_DEEP):
        message = messages.TOO_DEEP
    place = (refusal.get("line", 0), refusal.get("column", 0))
    return (place if place[0] > 0 else (1, 1)) + (message,)


def _refusal(line):
    """The back end's refusal object on one line, or None when it holds none."""
    try:
        refusal = json.loads(line)
    except ValueError:
        return None
    if not isinstance(refusal, dict) or not isinstance(refusal.get("message"), str):
        return None
    for key in ("line", "column"):
        if not isinstance(refusal.get(key, 0), int):
            return None
    return refusal
