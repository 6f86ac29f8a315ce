#!/usr/bin/env python3
"""Times `norvane dev` on a TypeScript project made by `norvane init`.

- Reload latency: from the moment the program file is written until the
  session prints "Programs changed", against the 100 ms of quiet that a
  reload waits for by design.
- One effect's round trip: the callback that norvane-local makes (a new
  connection, the POST, the reply) through the effect server and the
  TypeScript compiler helper, against the same callback for a key no program
  has, which the server answers without the helper.

Usage: bench/dev_session.py [build dir] [runs]
"""
import os
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
NORVANE = os.path.join(BUILD, "bin", "norvane")
DEADLINE = 60


class Session:
    """`norvane dev` with each line of its output timed as it arrives."""

    def __init__(self, project, env):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.process = subprocess.Popen(
            [NORVANE, "dev", "--port", str(self.port)], cwd=project, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.changed.notify_all()

    def wait_line(self, start, count=1):
        """The arrival time of the `count`-th line beginning with `start`."""
        with self.changed:
            def found():
                seen = [t for t, line in self.lines if line.startswith(start)]
                return seen[count - 1] if len(seen) >= count else None
            if not self.changed.wait_for(lambda: found() is not None, DEADLINE):
                raise SystemExit(f"no line {start!r}: {self.process.stderr.read()}")
            return found()

    def runtime_arguments(self):
        """The command line of the norvane-local child (another child runs node)."""
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
            children = f.read().split()
        for child in children:
            with open(f"/proc/{child}/cmdline") as f:
                args = f.read().split("\0")
            if "--effect-url" in args:
                return args
        raise SystemExit("no norvane-local child")

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(DEADLINE)


def effect_call(port, path, secret, body):
    """One effect callback, made the way norvane-local makes it."""
    request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Authorization: Bearer {secret}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply.decode()


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    env = dict(os.environ)
    for name in ("NORVANE_TOKEN", "NORVANE_RUNTIME_URL", "NORVANE_API_BASE_URL", "NORVANE_LOCAL_BIN"):
        env.pop(name, None)
    env.setdefault("NORVANE_NODE_HELPER", os.path.join(ROOT, "compilers", "ts", "helper.mjs"))
    env.setdefault("NRX_BACKEND", os.path.join(BUILD, "bin", "nrx-backend"))

    with tempfile.TemporaryDirectory() as project, tempfile.TemporaryDirectory() as tools:
        # The session hands norvane-local its effect secret in the environment
        # alone; a wrapper in its place keeps a copy for the calls below.
        secret_file = os.path.join(tools, "secret")
        wrapper = os.path.join(tools, "norvane-local")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nprintf %s "$NORVANE_EFFECT_SECRET" > {shlex.quote(secret_file)}\n'
                    f'exec {shlex.quote(os.path.join(BUILD, "bin", "norvane-local"))} "$@"\n')
        os.chmod(wrapper, 0o700)
        env["NORVANE_LOCAL_BIN"] = wrapper
        subprocess.run([NORVANE, "init", "--language", "typescript", "--name", "bench", "--example"],
                       cwd=project, env=env, check=True, stdout=subprocess.DEVNULL)
        program = os.path.join(project, "src", "program.ts")
        with open(program) as f:
            source = f.read()
        session = Session(project, env)
        try:
            session.wait_line("  Stop it and run")

            reloads = []
            for i in range(RUNS):
                with open(program, "w") as f:
                    f.write(source.replace("'hello'", f"'hello {i}'"))
                written = time.monotonic()
                reloads.append(session.wait_line("Programs changed", i + 1) - written)

            args = session.runtime_arguments()
            url = args[args.index("--effect-url") + 1]
            with open(secret_file) as f:
                secret = f.read()
            port = int(url.split(":")[2].split("/")[0])
            path = "/" + url.split("/", 3)[3]

            def call(key, expected):
                body = ('{"executionId":"exec_bench","input":null,"key":"%s","programId":"program"}'
                        % key)
                start = time.monotonic()
                reply = effect_call(port, path, secret, body)
                elapsed = time.monotonic() - start
                if expected not in reply:
                    raise SystemExit(f"unexpected effect reply: {reply}")
                return elapsed

            # Taken in turns, so that the load of the machine weighs on both
            # alike; the first turns warm the helper's handler and the server.
            effects, missing = [], []
            for i in range(RUNS + 10):
                effect = call("greet", f'{{"value":"hello {RUNS - 1}"}}')
                baseline = call("nosuch", "No effect handler")
                if i >= 10:
                    effects.append(effect)
                    missing.append(baseline)
        finally:
            session.stop()

    reload_ms = median_ms(reloads)
    print(f"reload latency (file written to \"Programs changed\"), median of {RUNS}: "
          f"{reload_ms:.1f} ms ({reload_ms / 100:.2f}x the 100 ms quiet period; "
          f"min {min(reloads) * 1000:.1f} ms, max {max(reloads) * 1000:.1f} ms)")
    effect_ms = median_ms(effects)
    missing_ms = median_ms(missing)
    print(f"effect round trip through the effect server and the TypeScript helper, median of "
          f"{RUNS}: {effect_ms:.2f} ms ({effect_ms / missing_ms:.2f}x the {missing_ms:.2f} ms "
          f"of a callback the server answers without the helper)")


main()
