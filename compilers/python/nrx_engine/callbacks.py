"""Checks the effect callbacks that `norvane` evaluates after a compile.

`norvane` finds the effect calls of a file by their shape alone (a plain name
imported as `effect` at the top level, two positional arguments or more, a
string constant first) and evaluates each callback once, with no built-ins,
keeping its value. Each such callback is tried here first, in a child
process bounded in time and memory, so that every one that would fail there
is refused here with its place instead.
"""

import ast
import json
import os
import select
import signal
import time

TIME_LIMIT = 2.0  # seconds, for each callback
MEMORY_LIMIT = 256 << 20  # bytes the child may add to what it holds at the start

TOO_SLOW = (f"its callback did not finish within {TIME_LIMIT:g} seconds; it is evaluated at "
            "every compile, so it must give its value at once")
TOO_MUCH_MEMORY = f"its callback needs more than {MEMORY_LIMIT >> 20} MiB of memory"
ENDED = "its callback could not be evaluated: the process evaluating it ended"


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
            found.append((callback, f"effect `{key}`: its callback must be a lambda without "
                                    "parameters, `lambda: value`"))
        elif callback.args.args or callback.args.posonlyargs or callback.args.vararg \
                or callback.args.kwonlyargs or callback.args.kwarg:
            found.append((callback, f"effect `{key}`: its callback takes no parameters: it is "
                                    "evaluated once, when the program is compiled, with no "
                                    "input; write `lambda: value`"))
        else:
            # Most callbacks are literals, whose value is had without running
            # anything, and so without a process of their own.
            try:
                value = ast.literal_eval(callback.body)
            except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
                lambdas.append((key, callback))
                continue
            problem = json_problem(value)
            if problem is not None:
                found.append((callback, f"effect `{key}`: {problem}"))
    if lambdas:
        found += [(callback, f"effect `{key}`: {problem}")
                  for key, callback, problem in evaluate(lambdas, filename)]
    return found


def json_problem(value):
    """Why `value` cannot be written as JSON, or None."""
    try:
        json.dumps(value, allow_nan=False)
    except MemoryError:
        return TOO_MUCH_MEMORY
    except (TypeError, ValueError, RecursionError) as error:
        return f"its value cannot be written as JSON ({error})"
    return None


def evaluate(lambdas, filename):
    """(key, node, problem) for each callback that fails when evaluated.

    The callbacks run in a child process, one after another; a callback that
    outlives its time is killed with its child, and those after it go
    unevaluated (the next compile tries them)."""
    try:
        reader, writer = os.pipe()
    except OSError:
        return []  # left to `norvane`'s own evaluation
    try:
        pid = os.fork()
    except OSError:
        os.close(reader)
        os.close(writer)
        return []
    if pid == 0:
        os.close(reader)
        try:
            _child(lambdas, filename, writer)
        finally:
            os._exit(0)
    os.close(writer)
    problems = []
    try:
        for index, problem in _outcomes(reader, len(lambdas)):
            key, node = lambdas[index]
            problems.append((key, node, problem))
    finally:
        os.close(reader)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
    return problems


def _outcomes(reader, count):
    """(index, problem) for each callback that failed, as the child reports them."""
    pending = b""
    started = None  # the callback running, and when its time is up
    done = 0
    while done < count:
        timeout = None if started is None else max(0.0, started[1] - time.monotonic())
        ready, _, _ = select.select([reader], [], [], timeout)
        if not ready:
            yield started[0], TOO_SLOW
            return
        chunk = os.read(reader, 65536)
        if not chunk:
            if started is not None:
                yield started[0], ENDED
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
            if report.get("problem"):
                yield report["done"], report["problem"]


def _child(lambdas, filename, writer):
    """Evaluates each callback as `norvane` will, reporting on `writer`."""
    _limit_memory()
    out = os.fdopen(writer, "w", buffering=1)
    for index, (_, node) in enumerate(lambdas):
        out.write(json.dumps({"start": index}) + "\n")
        out.write(json.dumps({"done": index, "problem": _problem(node, filename)}) + "\n")
    out.close()


def _problem(node, filename):
    """Why the callback `node` cannot give a value `norvane` keeps, or None."""
    try:
        code = compile(ast.Expression(node), filename, "eval")
        value = eval(code, {"__builtins__": {}})()  # noqa: S307 - the callback, by design
    except MemoryError:
        return TOO_MUCH_MEMORY
    except NameError as error:
        return (f"{_raised(error)}; a callback sees neither the program's names nor Python's "
                "built-ins")
    except BaseException as error:  # noqa: BLE001 - whatever the callback raises is refused
        return _raised(error)
    return json_problem(value)


def _raised(error):
    text = str(error)
    name = type(error).__name__
    return f"its callback raised {name}: {text}" if text else f"its callback raised {name}"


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
