#!/usr/bin/env python3
"""Times `norvane dev` from its start to the session's ready line on the Python
scaffold, warm (one unmeasured run first), one run each:

- the build tree, with the variables that name the compilers set;
- the same build installed into a temporary prefix, with nothing set.

Both inherit the caller's PATH (with the prefix's bin first for the second),
so both start the same python3, which the first line names.

Usage: bench/dev_startup.py [build dir]
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
DEADLINE = 120
VARIABLES = ("NORVANE_TOKEN", "NORVANE_RUNTIME_URL", "NORVANE_API_BASE_URL", "NORVANE_LOCAL_BIN",
             "NORVANE_NODE_HELPER", "NRX_BACKEND", "PYTHONPATH", "NORVANE_RUST_COMPILER_BIN")


def start_to_ready(norvane, project, env):
    """Seconds from starting `norvane dev` until it prints its last summary line."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    start = time.monotonic()
    process = subprocess.Popen([norvane, "dev", "--port", str(port)], cwd=project, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # A session that never gets ready is killed, which ends its output.
    guard = threading.Timer(DEADLINE, process.kill)
    guard.start()
    try:
        for line in process.stdout:
            if line.strip().startswith("Stop it and run"):
                return time.monotonic() - start
        raise SystemExit(f"norvane dev ended before it was ready: {process.stderr.read()}")
    finally:
        guard.cancel()
        process.send_signal(signal.SIGINT)
        process.wait(DEADLINE)


def warm(norvane, env):
    """The second start of a session on a fresh Python scaffold."""
    with tempfile.TemporaryDirectory() as project:
        subprocess.run([norvane, "init", "--language", "python", "--name", "bench", "--example"],
                       cwd=project, env=env, check=True, stdout=subprocess.DEVNULL)
        start_to_ready(norvane, project, env)
        return start_to_ready(norvane, project, env)


def main():
    clean = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    print(f"python3: {shutil.which('python3')}")

    before = dict(clean, PYTHONPATH=os.path.join(ROOT, "compilers", "python"),
                  NRX_BACKEND=os.path.join(BUILD, "bin", "nrx-backend"))
    build_ms = warm(os.path.join(BUILD, "bin", "norvane"), before) * 1000

    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        after = dict(clean, PATH=os.path.join(prefix, "bin") + os.pathsep + clean.get("PATH", ""))
        installed_ms = warm(os.path.join(prefix, "bin", "norvane"), after) * 1000

    print(f"norvane dev start to ready, Python scaffold, warm, one run: build tree with "
          f"variables {build_ms:.0f} ms; installed tree, no variables {installed_ms:.0f} ms "
          f"({installed_ms / build_ms:.2f}x)")


main()
