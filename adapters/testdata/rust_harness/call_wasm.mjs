// Calls an effect harness module the way the deployed worker does: alloc a
// buffer, copy one request into it, handle it, read out_len bytes of answer.
// Usage: node call_wasm.mjs <module.wasm> <request>...  (one answer a line)
import { readFileSync } from "node:fs";

const [modulePath, ...requests] = process.argv.slice(2);
const { instance } = await WebAssembly.instantiate(readFileSync(modulePath), {});
const { memory, alloc, handle, out_len } = instance.exports;
for (const request of requests) {
  const bytes = new TextEncoder().encode(request);
  const ptr = alloc(bytes.length);
  new Uint8Array(memory.buffer, ptr, bytes.length).set(bytes);
  const out = handle(ptr, bytes.length);
  console.log(new TextDecoder().decode(new Uint8Array(memory.buffer, out, out_len())));
}
