// The effect callbacks that compiles found, run on request in vm contexts.
//
// A callback's source is plain JavaScript that uses its one parameter, its
// own locals and node's globals: the same text that the cloud's worker runs
// alone. Each handler gets a context of its own, made on its first run and
// kept, so a run costs one call.

import vm from 'node:vm';
import { Console } from 'node:console';

// Node's own globals (timers, Buffer, URL, fetch, process, ...): whatever the
// helper's global object has that a bare context lacks.
function nodeGlobals() {
  const bare = new Set(vm.runInNewContext('Object.getOwnPropertyNames(globalThis)'));
  const descriptors = {};
  for (const name of Object.getOwnPropertyNames(globalThis)) {
    // `global` names the context's own global object, set when it is made.
    if (bare.has(name) || name === 'console' || name === 'global') continue;
    descriptors[name] = Object.getOwnPropertyDescriptor(globalThis, name);
  }
  return descriptors;
}

export class Handlers {
  #byId = new Map();
  #globals = null;
  #console = new Console({ stdout: process.stderr, stderr: process.stderr });

  // Keeps a callback under its id. Ids hash the program, key and source, so
  // a recompile of an unchanged callback keeps its context.
  add({ key, id, source }) {
    if (!this.#byId.has(id)) this.#byId.set(id, { key, source, fn: null, parse: null });
  }

  // Runs a callback on a JSON input and resolves to its JSON value
  // (undefined gives null); rejects with what the callback threw.
  async run(id, input) {
    const handler = this.#byId.get(id);
    if (handler === undefined) throw new Error(`unknown effect handler ${JSON.stringify(id)}`);
    if (handler.fn === null) this.#load(handler);
    // The input is rebuilt inside the context, so it is made of the
    // context's own objects, as it would be in a worker of its own.
    const argument = handler.parse(JSON.stringify(input === undefined ? {} : input));
    const value = await handler.fn(argument);
    if (value === undefined) return null;
    let text;
    try {
      text = JSON.stringify(value);
    } catch (error) {
      throw new Error(`effect \`${handler.key}\` returned a value that is not JSON: ${error.message}`);
    }
    if (text === undefined) {
      throw new Error(`effect \`${handler.key}\` returned a value that is not JSON`);
    }
    return JSON.parse(text);
  }

  #load(handler) {
    if (this.#globals === null) this.#globals = nodeGlobals();
    const context = vm.createContext({});
    const global = vm.runInContext('globalThis', context);
    Object.defineProperties(global, this.#globals);
    for (const [name, value] of [['console', this.#console], ['global', global]]) {
      Object.defineProperty(global, name, { value, writable: true, configurable: true });
    }
    const script = new vm.Script(`(${handler.source}\n)`, { filename: `effect:${handler.key}` });
    const fn = script.runInContext(context);
    if (typeof fn !== 'function') throw new Error(`effect \`${handler.key}\` is not a function`);
    handler.parse = vm.runInContext('(text) => JSON.parse(text)', context);
    handler.fn = fn;
  }
}
