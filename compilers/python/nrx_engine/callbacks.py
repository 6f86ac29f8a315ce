"""Evaluates the effect callbacks of a program file at compile time.

`norvane` finds the effect calls of a file by their shape alone (a plain name
imported as `effect` at the top level, two positional arguments or more, a
string constant first) and keeps the value each callback returns, evaluated
with no built-ins. Each callback is tried first, by the compile, so that one
that fails is refused with its place (`check`); `norvane` then evaluates them
again for the values it keeps (`kept_values`). Every run of a callback is
bounded alike: it runs in a child process of its own group, with no standard
stream of ours, within a time and a memory bound, and the whole group is
killed when the run is over, so nothing it started outlives it.
"""

import ast
import json
import os
import re
import select
import signal
import time

from nrx_engine import messages

TIME_LIMIT = 2.0  # seconds, for each callback
MEMORY_LIMIT = 256 << 20  # bytes the child may add to what it holds at the start

TOO_SLOW = messages.callback_too_slow(TIME_LIMIT)
TOO_MUCH_MEMORY = messages.callback_too_big(MEMORY_LIMIT >> 20)


def effect_calls(module):
    """The calls `norvane` evaluates a callback of, in source order."""
    aliases = {}
    for node in module.body:
        if isinstance(node, ast.ImportFrom) and node.module == "norvane":
            for name in node.names:
                aliases[name.asname or name.name] = name.name
    calls = [node for node in ast.walk(module)
             if isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
             and aliases.get(node.func.id) == "effect" and len(node.args) >= 2
             and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str)]
    return sorted(calls, key=lambda call: (call.lineno, call.col_offset))


def check(module, filename):
    """(node, message) for each callback that is refused."""
    found = []
    lambdas = []  # (key, node) of each callback to evaluate
    for call in effect_calls(module):
        key, callback = call.args[0].value, call.args[1]
        if not isinstance(callback, ast.Lambda):
            found.append((callback, messages.callback_lambda(key)))
        elif callback.args.args or callback.args.posonlyargs or callback.args.vararg \
                or callback.args.kwonlyargs or callback.args.kwarg:
            found.append((callback, messages.callback_parameters(key)))
        else:
            literal = literal_value(callback)
            if literal is None:
                lambdas.append((key, callback))
                continue
            problem = json_problem(literal[0])
            if problem is not None:
                found.append((callback, messages.callback_of(key, problem)))
    if lambdas:
        try:
            outcomes = evaluate(lambdas, filename)
        except OSError:
            outcomes = []  # left to `norvane`'s own evaluation, which reports it
        found += [(lambdas[index][1], messages.callback_of(lambdas[index][0], problem))
                  for index, problem, _ in outcomes if problem is not None]
    return found


def kept_values(source, filename):
    """The value of each effect callback of `source` by key, as `norvane`
    keeps them: a later call of a key replaces an earlier one. A callback that
    is not a lambda, or that fails, ends the process with the reason."""
    calls = []  # (key, callback, its literal value as a 1-tuple or None)
    for call in effect_calls(ast.parse(source, filename)):
        key, callback = call.args[0].value, call.args[1]
        if not isinstance(callback, ast.Lambda):
            raise SystemExit(messages.callback_not_lambda(key))
        literal = literal_value(callback)
        problem = json_problem(literal[0]) if literal is not None else None
        if problem is not None:
            raise SystemExit(_placed(source, filename, callback, key, problem))
        calls.append((key, callback, literal))
    lambdas = [(key, callback) for key, callback, literal in calls if literal is None]
    evaluated = {}
    if lambdas:
        try:
            outcomes = evaluate(lambdas, filename, keep=True)
        except OSError as error:
            raise SystemExit(messages.callbacks_not_run(error)) from None
        for index, problem, value in outcomes:
            key, callback = lambdas[index]
            if problem is not None:
                raise SystemExit(_placed(source, filename, callback, key, problem))
            evaluated[id(callback)] = json.loads(value)
        for key, callback in lambdas:
            if id(callback) not in evaluated:
                raise SystemExit(_placed(source, filename, callback, key,
                                         messages.CALLBACK_ENDED))
    values = {}
    for key, callback, literal in calls:
        values[key] = literal[0] if literal is not None else evaluated[id(callback)]
    return values


def literal_value(callback):
    """(value,) of a callback whose body is a literal, had without running
    anything, and so without a process of its own; None for any other."""
    try:
        return (ast.literal_eval(callback.body),)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return None


def _placed(source, filename, node, key, problem):
    """The refusal of the callback `node` of the effect `key`, with its place."""
    return f"{_place(source, filename, node)}: {messages.callback_of(key, problem)}"


def _place(source, filename, node):
    """`file:line:column` of `node`, its column counted in characters."""
    lines = re.split(r"\r\n|\r|\n", source)
    text = lines[node.lineno - 1] if 0 < node.lineno <= len(lines) else ""
    column = len(text.encode("utf-8", "surrogatepass")[:node.col_offset]
                 .decode("utf-8", "replace")) + 1
    return f"{filename}:{node.lineno}:{column}"


def json_problem(value):
    """Why `value` cannot be written as JSON, or None."""
    try:
        json.dumps(value, allow_nan=False)
    except MemoryError:
        return TOO_MUCH_MEMORY
    except (TypeError, ValueError, RecursionError) as error:
        return messages.callback_not_json(error)
    return None


def evaluate(lambdas, filename, keep=False):
    """(index, problem, value) for each callback of `lambdas` evaluated,
    `problem` None when it gave a value and `value` its JSON text when `keep`.

    The callbacks run in a child process, one after another; a callback that
    outlives its time is killed with its child, and those after it go
    unevaluated. Raises OSError when no child can be started."""
    reader, writer = os.pipe()
    try:
        pid = os.fork()
    except OSError:
        os.close(reader)
        os.close(writer)
        raise
    if pid == 0:
        os.close(reader)
        try:
            _child(lambdas, filename, writer, keep)
        finally:
            os._exit(0)
    os.close(writer)
    # Set here as well as in the child, so that the group exists whichever
    # runs first and the kill below reaches it.
    _own_group(pid)
    try:
        return list(_outcomes(reader, len(lambdas)))
    finally:
        os.close(reader)
        _end_group(pid)


def _own_group(pid):
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the child is gone already, or set it itself


def _end_group(pid):
    """Kills the child and everything it started that stayed in its group,
    and reaps the child."""
    for kill in (lambda: os.killpg(pid, signal.SIGKILL), lambda: os.kill(pid, signal.SIGKILL)):
        try:
            kill()
            break
        except ProcessLookupError:
            continue
    os.waitpid(pid, 0)


def _outcomes(reader, count):
    """(index, problem, value) for each callback, as the child reports them."""
    pending = b""
    started = None  # the callback running, and when its time is up
    done = 0
    while done < count:
        timeout = None if started is None else max(0.0, started[1] - time.monotonic())
        ready, _, _ = select.select([reader], [], [], timeout)
        if not ready:
            yield started[0], TOO_SLOW, None
            return
        chunk = os.read(reader, 65536)
        if not chunk:
            if started is not None:
                yield started[0], messages.CALLBACK_ENDED, None
            return
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            report = json.loads(line)
            if "start" in report:
                started = (report["start"], time.monotonic() + TIME_LIMIT)
                continue
            started = None
            done += 1
            yield report["done"], report.get("problem"), report.get("value")


def _child(lambdas, filename, writer, keep):
    """Evaluates each callback as `norvane` does, reporting on `writer`."""
    _own_group(0)
    _detach_standard_streams()
    _limit_memory()
    out = os.fdopen(writer, "w", buffering=1)
    for index, (_, node) in enumerate(lambdas):
        out.write(json.dumps({"start": index}) + "\n")
        problem, value = _evaluated(node, filename, keep)
        out.write(json.dumps({"done": index, "problem": problem, "value": value}) + "\n")
    out.close()


def _detach_standard_streams():
    """Points 0, 1 and 2 at the null device: what a callback prints, or a
    process it starts and leaves behind, holds none of the pipes that whoever
    runs the compiler reads to their end."""
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    if null > 2:
        os.close(null)


def _evaluated(node, filename, keep):
    """(problem, None) for a callback `node` that cannot give a value
    `norvane` keeps, else (None, its JSON text when `keep`)."""
    try:
        code = compile(ast.Expression(node), filename, "eval")
        value = eval(code, {"__builtins__": {}})()  # noqa: S307 - the callback, by design
    except MemoryError:
        return TOO_MUCH_MEMORY, None
    except NameError as error:
        return messages.callback_name(_raised(error)), None
    except BaseException as error:  # noqa: BLE001 - whatever the callback raises is refused
        return _raised(error), None
    problem = json_problem(value)
    if problem is not None or not keep:
        return problem, None
    try:
        return None, json.dumps(value, allow_nan=False)
    except MemoryError:
        return TOO_MUCH_MEMORY, None


def _raised(error):
    return messages.callback_raised(type(error).__name__, str(error))


def _limit_memory():
    try:
        import resource
    except ImportError:
        return
    try:
        with open("/proc/self/statm") as statm:
            held = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    soft = held + MEMORY_LIMIT
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
