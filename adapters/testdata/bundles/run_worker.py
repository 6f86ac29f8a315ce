"""Runs a generated Python worker the way the cloud runs it, with a stub of
the runtime's `js` module. Same calls and output lines as run_worker.mjs.

Usage: python3 run_worker.py <worker.py> <call>...
"""
import asyncio
import importlib.util
import json
import os
import sys
import types


class Response:
    def __init__(self, body, status, headers):
        self.body = body
        self.status = status
        self.headers = headers

    @classmethod
    def new(cls, body, status=200, headers=None):
        return cls(body, status, headers)


class Request:
    def __init__(self, body):
        self.body = body

    async def text(self):
        return self.body


js = types.ModuleType("js")
js.Response = Response
sys.modules["js"] = js
spec = importlib.util.spec_from_file_location("worker", sys.argv[1])
worker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(worker)


async def main():
    for call in sys.argv[2:]:
        answers = await asyncio.gather(*(worker.on_fetch(Request(body)) for body in json.loads(call)))
        for answer in answers:
            assert answer.headers == {"content-type": "application/json"}
            print(answer.status, answer.body)
        print("TOKEN=" + os.environ.get("TOKEN", "(unset)"))


asyncio.run(main())
