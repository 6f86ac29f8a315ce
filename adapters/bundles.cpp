#include "adapters/bundles.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "adapters/compile.hpp"

namespace norvane_adapters::bundles {
namespace {

using nlohmann::json;

constexpr std::string_view kWorkerJs = "worker.js";
constexpr std::string_view kWorkerPy = "worker.py";
constexpr std::string_view kModuleFile = "effects.wasm";
constexpr std::string_view kManifestFile = "effects.json";
constexpr std::string_view kNoTypeScriptSource = "() => {{}}";
constexpr std::string_view kNoPythonSource = "lambda: None";

// One worker instance runs one effect at a time: every run is chained on one
// promise, which survives a run that fails.
constexpr std::string_view kEffectLock = R"(let effectQueue = Promise.resolve();

function withEffectLock(run) {
  const result = effectQueue.then(() => run());
  effectQueue = result.then(
    () => undefined,
    () => undefined,
  );
  return result;
}
)";

constexpr std::string_view kSecretEnv = R"(
function applySecretEnv(secretEnv) {
  const previous = [];
  if (secretEnv !== null && typeof secretEnv === "object") {
    for (const [key, value] of Object.entries(secretEnv)) {
      if (typeof value !== "string") continue;
      const present = Object.prototype.hasOwnProperty.call(process.env, key);
      previous.push({ key, present, value: process.env[key] });
      process.env[key] = value;
    }
  }
  return previous;
}

function restoreSecretEnv(previous) {
  for (const { key, present, value } of previous) {
    if (present) {
      process.env[key] = value;
    } else {
      delete process.env[key];
    }
  }
}
)";

constexpr std::string_view kReply = R"(function reply(status, body) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });
}

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
)";

// Handlers are looked up as own members only: a key such as "toString" must
// not reach the object's prototype.
constexpr std::string_view kTypeScriptRequest = R"(
export default {
  async fetch(request) {
    const body = await request.json();
    const handler = Object.prototype.hasOwnProperty.call(handlers, body.key) ? handlers[body.key] : undefined;
    if (handler === undefined) {
      return reply(400, { error: `Unknown effect ${String(body.key)}` });
    }
    return withEffectLock(async () => {
      const previous = applySecretEnv(body.secretEnv);
      try {
        return reply(200, { result: await handler(body.input) });
      } catch (error) {
        return reply(500, { error: errorText(error) });
      } finally {
        restoreSecretEnv(previous);
      }
    });
  },
};)";

constexpr std::string_view kRustHead = R"(import wasmModule from "./effects.wasm";

let instance;

async function load() {
  if (instance === undefined) {
    instance = await WebAssembly.instantiate(wasmModule, {});
  }
  return instance;
}

)";

// The module's memory may grow inside `alloc` and `handle`, so each view of
// it is taken after the call that may have grown it.
constexpr std::string_view kRustRequest = R"(
function callModule(exports, request) {
  const { alloc, handle, out_len: outLen, memory } = exports;
  const bytes = new TextEncoder().encode(JSON.stringify(request));
  const address = alloc(bytes.length);
  new Uint8Array(memory.buffer, address, bytes.length).set(bytes);
  const out = handle(address, bytes.length);
  return JSON.parse(new TextDecoder().decode(new Uint8Array(memory.buffer, out, outLen())));
}

function validRequest(body) {
  return body !== null && typeof body === "object" && typeof body.key === "string" &&
    Object.prototype.hasOwnProperty.call(body, "input");
}

export default {
  async fetch(request) {
    let body;
    try {
      body = await request.json();
    } catch {
      body = undefined;
    }
    if (!validRequest(body)) {
      return reply(400, { error: "effect request requires key and input" });
    }
    return withEffectLock(async () => {
      try {
        const { exports } = await load();
        const secretEnv = body.secretEnv !== null && typeof body.secretEnv === "object" ? body.secretEnv : {};
        const answer = callModule(exports, { key: body.key, input: body.input, secretEnv });
        return reply(answer !== null && typeof answer === "object" && answer.error ? 400 : 200, answer);
      } catch (error) {
        return reply(500, { error: errorText(error) });
      }
    });
  },
};
)";

constexpr std::string_view kPythonPrelude = R"(import asyncio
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
)";

// The reply is made inside the `try`, so a result that is not JSON answers 500.
constexpr std::string_view kPythonRequest = R"(async def on_fetch(request):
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
)";

// Compact JSON that never throws: a key that is not UTF-8 is written with
// replacement characters.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json file_entry(std::string_view path, std::string contents) {
  return {{"path", path}, {"contents", std::move(contents)}};
}

json worker_entry(std::string_view path, std::string contents) {
  json entry = file_entry(path, std::move(contents));
  entry["entrypoint"] = true;
  return entry;
}

json bundle(std::string_view language, json files) {
  return {{"language", language}, {"files", std::move(files)}};
}

}  // namespace

std::string javascript_worker(std::span<const model::Effect> effects) {
  std::string out = std::string(kEffectLock) + std::string(kSecretEnv);
  out += "\nconst handlers = {\n";
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (i > 0) out += ",\n";
    out += "  " + compact(effects[i].key) + ": ";
    out += effects[i].source.value_or(std::string(kNoTypeScriptSource));
  }
  out += "\n};\n\n";
  out += kReply;
  out += kTypeScriptRequest;
  out += '\n';
  return out;
}

std::string python_worker(std::span<const model::Effect> effects) {
  std::string out(kPythonPrelude);
  out += "\nhandlers = {\n";
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (i > 0) out += '\n';
    out += "    " + compact(effects[i].key) + ": ";
    out += effects[i].source.value_or(std::string(kNoPythonSource));
    out += ',';
  }
  out += "\n}\n\n";
  out += kPythonRequest;
  out += '\n';
  return out;
}

std::string rust_worker() {
  return std::string(kRustHead) + std::string(kEffectLock) + '\n' + std::string(kReply) +
         std::string(kRustRequest);
}

json bundle_manifest(std::span<const model::Effect> effects) {
  json keys = json::array();
  for (const model::Effect& effect : effects) keys.push_back(effect.key);
  return file_entry(kManifestFile, compact({{"keys", std::move(keys)}}));
}

json typescript_effect_bundle(const model::Program& program) {
  return bundle("typescript", {worker_entry(kWorkerJs, javascript_worker(program.effects)),
                               bundle_manifest(program.effects)});
}

json python_effect_bundle(const model::Program& program) {
  return bundle("python", {worker_entry(kWorkerPy, python_worker(program.effects)),
                           bundle_manifest(program.effects)});
}

CliResult<json> rust_effect_bundle(const std::filesystem::path& root,
                                   const model::Program& program) {
  const auto module = compile::rust_effect_wasm(root, program);
  if (!module) return std::unexpected(module.error());
  json wasm = file_entry(kModuleFile, base64(module->value_or(std::vector<std::uint8_t>{})));
  wasm["encoding"] = "base64";
  return bundle("rust", {worker_entry(kWorkerJs, rust_worker()), std::move(wasm),
                         bundle_manifest(program.effects)});
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length: encode in chunks of whole groups.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::vector<unsigned char> buffer(kChunk / 3 * 4 + 1);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, bytes.size() - at);
    const int written = EVP_EncodeBlock(buffer.data(), bytes.data() + at, static_cast<int>(length));
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace norvane_adapters::bundles
