#!/usr/bin/env python3
"""A stand-in for norvane-local, for the tests of `norvane dev`.

STANDIN_MODE says what it does:
  exit     exits with status 3 before any ready line
  reject   prints a ready line; its control port answers every call with 401
  accept   prints a stray text line, then a ready line with "restored" 2 and
           the port it was given; its control port answers {"ok": true}
STANDIN_LOG names a file that receives one JSON line with its arguments, the
target of its standard input, its process id and the effect secret of its
environment (null when unset), then one line per control request with the
request's method, path, Authorization header and body.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = os.environ["STANDIN_MODE"]
LOG = os.environ["STANDIN_LOG"]
TOKEN = "standin-token"
lock = threading.Lock()


def log(entry):
    with lock, open(LOG, "a") as out:
        out.write(json.dumps(entry) + "\n")


class Control(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        log({"method": "POST", "path": self.path,
             "authorization": self.headers.get("Authorization"), "body": body})
        if MODE == "reject":
            self.answer(401, {"error": {"code": "unauthorized",
                                        "message": "Control token was rejected."}})
        else:
            self.answer(200, {"ok": True})

    def answer(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    log({"args": args, "stdin": os.readlink("/proc/self/fd/0"), "pid": os.getpid(),
         "effectSecret": os.environ.get("NORVANE_EFFECT_SECRET")})
    if MODE == "exit":
        sys.exit(3)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    port = int(args[args.index("--port") + 1])
    if MODE == "accept":
        print("a stray line that is not JSON", flush=True)
    print(json.dumps({"controlPort": server.server_address[1], "controlToken": TOKEN,
                      "port": port, "restored": 2 if MODE == "accept" else 0,
                      "type": "ready"}, separators=(",", ":")), flush=True)
    server.serve_forever()


main()
