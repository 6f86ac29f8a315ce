import asyncio
import json
import os

from js import Response

_effect_lock = None


def effect_lock():
    global _effect_lock
    if _effect_lock is None:
        _effect_lock = asyncio.Lock()
    return _effect_lock


def apply_secret_env(secret_env):
    previous = []
    if isinstance(secret_env, dict):
        for key, value in secret_env.items():
            if isinstance(key, str) and isinstance(value, str):
                previous.append((key, os.environ.get(key)))
                os.environ[key] = value
    return previous


def restore_secret_env(previous):
    for key, value in previous:
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


def reply(status, body):
    return Response.new(json.dumps(body), status=status, headers={"content-type": "application/json"})

handlers = {

}

async def on_fetch(request):
    body = json.loads(await request.text())
    key = body.get("key")
    handler = handlers.get(key)
    if handler is None:
        return reply(400, {"error": "Unknown effect " + str(key)})
    async with effect_lock():
        previous = apply_secret_env(body.get("secretEnv"))
        try:
            return reply(200, {"result": handler()})
        except Exception as error:
            return reply(500, {"error": str(error)})
        finally:
            restore_secret_env(previous)

