import wasmModule from "./effects.wasm";

let instance;

async function load() {
  if (instance === undefined) {
    instance = await WebAssembly.instantiate(wasmModule, {});
  }
  return instance;
}

let effectQueue = Promise.resolve();

function withEffectLock(run) {
  const result = effectQueue.then(() => run());
  effectQueue = result.then(
    () => undefined,
    () => undefined,
  );
  return result;
}

function reply(status, body) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });
}

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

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
