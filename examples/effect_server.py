#!/usr/bin/env python3
"""A small effect server for the example programs.

norvane-local posts each effect it has to run to --effect-url as
{"executionId", "input", "key", "programId"} with "Authorization: Bearer"
and the --effect-secret; this server answers {"value": ...} or
{"error": ...}. It listens on 127.0.0.1 at a port the system chooses, prints
that port as the first line of its standard output and logs each call on
standard error.

Usage: EFFECT_SECRET=<secret> effect_server.py
"""
import hmac
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EFFECTS = {
    "greet": lambda name: f"Hello, {name}!",
}


class EffectHandler(BaseHTTPRequestHandler):
    secret = ""

    def do_POST(self):
        given = self.headers.get("Authorization", "")
        if self.path != "/effects" or not hmac.compare_digest(given, "Bearer " + self.secret):
            self.answer(401, {"error": "Effect secret was rejected."})
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
            call = json.loads(self.rfile.read(length))
            key = call["key"]
        except (ValueError, KeyError, TypeError):
            self.answer(400, {"error": "Request body must be valid JSON."})
            return
        effect = EFFECTS.get(key)
        if effect is None:
            self.answer(200, {"error": f"No effect handler for `{key}`."})
            return
        value = effect(call.get("input"))
        print(f"effect server: {key}({json.dumps(call.get('input'))}) -> {json.dumps(value)}",
              file=sys.stderr, flush=True)
        self.answer(200, {"value": value})

    def answer(self, status, body):
        text = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, format, *args):
        pass


def main():
    secret = os.environ.get("EFFECT_SECRET", "")
    if len(sys.argv) != 1 or not secret:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    EffectHandler.secret = secret
    server = ThreadingHTTPServer(("127.0.0.1", 0), EffectHandler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
