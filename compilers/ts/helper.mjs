// The TypeScript compiler helper that norvane runs under node: JSON request
// lines on standard input, exactly one JSON reply line each on standard
// output. Requests are handled one at a time, in order; lines that arrive
// while an effect awaits wait their turn.
//
//   {"id":1,"op":"version"}                       -> {"compilerVersion":...}
//   {"id":2,"op":"compile","source":...,"filename":...,"programId":...}
//       -> {"ok":true,"artifactJson":...,"artifactHash":...,"compilerVersion":...,"effects":[...]}
//   {"id":3,"op":"effect","handlerId":...,"input":...} -> {"ok":true,"value":...}
//   {"id":0,"op":"shutdown"}                      -> no reply; the helper exits
//
// Nothing else may reach standard output: the effect callbacks' console, and
// any stray write to process.stdout, go to standard error.

import { createInterface } from 'node:readline';
import { Console } from 'node:console';

import { COMPILER_VERSION, compileProgram } from './lib/compile.mjs';
import { Handlers } from './lib/effects.mjs';

const writeReply = process.stdout.write.bind(process.stdout);
const toStderr = process.stderr.write.bind(process.stderr);
process.stdout.write = toStderr;
globalThis.console = new Console({ stdout: process.stderr, stderr: process.stderr });

// A reader that went away must not end the helper mid-request.
process.stderr.on('error', () => {});
process.stdout.on('error', () => process.exit(0));
// Effect code may leave promises and timers behind: their failures are
// reported, never fatal.
process.on('unhandledRejection', (reason) => report('unhandled rejection', reason));
process.on('uncaughtException', (error) => report('uncaught exception', error));

function report(what, reason) {
  const text = reason instanceof Error ? reason.stack || reason.message : String(reason);
  toStderr(`norvane ts helper: ${what}: ${text}\n`);
}

const handlers = new Handlers();

function reply(id, fields) {
  writeReply(JSON.stringify({ id, ...fields }) + '\n');
}

function errorText(error) {
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

async function handle(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch (error) {
    reply(null, { ok: false, error: `invalid request: ${errorText(error)}` });
    return;
  }
  const isObject = request !== null && typeof request === 'object' && !Array.isArray(request);
  const id = isObject ? request.id ?? null : null;
  if (isObject && request.op === 'shutdown') process.exit(0);
  let fields;
  try {
    fields = await answer(isObject ? request : {});
  } catch (error) {
    fields = { ok: false, error: `internal error: ${errorText(error)}` };
  }
  reply(id, fields);
}

async function answer(request) {
  switch (request.op) {
    case 'version':
      return { ok: true, compilerVersion: COMPILER_VERSION };
    case 'compile':
      return compile(request);
    case 'effect':
      return runEffect(request);
    default:
      return { ok: false, error: `unknown request op ${JSON.stringify(request.op)}` };
  }
}

async function compile(request) {
  const { source, filename, programId } = request;
  if (typeof source !== 'string' || typeof filename !== 'string' || typeof programId !== 'string') {
    return { ok: false, error: 'a compile request needs the strings source, filename and programId' };
  }
  const result = await compileProgram({ source, filename, programId });
  if (!result.ok) return { ok: false, error: result.error };
  for (const effect of result.effects) handlers.add(effect);
  return {
    ok: true,
    artifactJson: result.artifactJson,
    artifactHash: result.artifactHash,
    compilerVersion: COMPILER_VERSION,
    effects: result.effects.map(({ key, id, source: text }) => ({ key, id, source: text })),
  };
}

async function runEffect(request) {
  if (typeof request.handlerId !== 'string') {
    return { ok: false, error: 'an effect request needs the string handlerId' };
  }
  try {
    const value = await handlers.run(request.handlerId, request.input);
    return { ok: true, value };
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
}

// One request at a time, in order of arrival; the end of input stops the
// helper once the lines already read are answered.
const queue = [];
let busy = false;
let ended = false;

async function pump() {
  if (busy) return;
  busy = true;
  while (queue.length > 0) {
    await handle(queue.shift());
  }
  busy = false;
  if (ended) process.exit(0);
}

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  if (line.trim() === '') return;
  queue.push(line);
  pump();
});
input.on('close', () => {
  ended = true;
  if (!busy) process.exit(0);
});
