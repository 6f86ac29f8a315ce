// The front end of "ts.subset.v1": parses a TypeScript or JavaScript program,
// resolves every name, refuses what the subset leaves out (naming line and
// column) and writes the core IR that the shared back end lowers to an
// artifact. SUBSET.md beside this folder lists what is accepted.

import { parse } from '@babel/parser';

import { parseArtifact, runBackend } from './backend.mjs';
import { Columns } from './columns.mjs';
import { M } from './messages.mjs';
import { compileModule } from './module.mjs';
import { listedInIr, located, Refusal, refusalAt, Refusals, refusalText } from './refusal.mjs';
import { createState } from './state.mjs';

export const COMPILER_VERSION = '26.10.3';
const MAX_SOURCE_BYTES = 1024 * 1024;

function parses(text, isTs) {
  try {
    parse(text, { sourceType: 'module', plugins: isTs ? ['typescript'] : [] });
  } catch (error) {
    if (error instanceof RangeError) return false;
  }
  return true;
}

// The parser runs out of stack inside a construct nested thousands deep:
// the shortest start of the source that does so ends there. A prefix is
// searched for by doubling, then halving, so the cost follows the offset.
function tooDeepAt(source, isTs) {
  let good = 0;
  let bad = Math.min(source.length, 4096);
  while (bad < source.length && parses(source.slice(0, bad), isTs)) {
    good = bad;
    bad = Math.min(source.length, bad * 2);
  }
  while (bad - good > 1) {
    const middle = Math.floor((good + bad) / 2);
    if (parses(source.slice(0, middle), isTs)) good = middle;
    else bad = middle;
  }
  return refusalAt(source, Math.max(0, bad - 1), M.tooDeep);
}

// The core IR of one program, or the text of its refusals.
function frontEndOf(source, filename, programId) {
  const bytes = Buffer.byteLength(source, 'utf8');
  if (bytes > MAX_SOURCE_BYTES) {
    return { ok: false, error: `${filename}:1:1: ${M.tooLarge(bytes)}` };
  }
  const st = createState(source, filename, programId);
  try {
    return { ok: true, ...compileModule(st) };
  } catch (error) {
    if (error instanceof Refusals) {
      const refused = { ok: false, error: refusalText(source, filename, error.refusals) };
      if (error.ir !== null) refused.rest = { ...error.ir, refusals: listedInIr(source, error.refusals) };
      return refused;
    }
    if (error instanceof Refusal) return { ok: false, error: refusalText(source, filename, [error]) };
    if (error instanceof SyntaxError && error.loc) {
      return { ok: false, error: located(new Columns(source), filename, error) };
    }
    if (error instanceof RangeError) {
      return { ok: false, error: refusalText(source, filename, [tooDeepAt(source, st.isTs)]) };
    }
    throw error;
  }
}

// Compiles one program: { ok, artifactJson, artifactHash, effects } or
// { ok: false, error } naming the file, line and column.
export async function compileProgram({ source, filename, programId }) {
  const front = frontEndOf(source, filename, programId);
  if (!front.ok) return front.rest === undefined ? front : withBackEnd(front, filename);
  const back = await runBackend(JSON.stringify(front.ir), filename);
  if (!back.ok) return back;
  let artifactHash = '';
  try {
    const hash = parseArtifact(back.artifact).envelope.artifact_hash;
    if (typeof hash === 'string') artifactHash = hash;
  } catch {
    // The artifact is judged by discovery; a missing hash stays empty.
  }
  return { ok: true, artifactJson: back.artifact, artifactHash, effects: front.effects };
}

// The front end's refusals with the back end's of the rest of the program;
// the front end's alone when the back end could not judge the rest.
async function withBackEnd(front, filename) {
  const back = await runBackend(JSON.stringify(front.rest), filename);
  if (back.ok) return { ok: false, error: front.error };
  const lines = new Set(back.error.split('\n'));
  const all = front.error.split('\n').every((line) => line.startsWith('and ') || lines.has(line));
  return { ok: false, error: all ? back.error : front.error };
}

// For tests and tools: the core IR of a program, or a refusal.
export function frontEnd({ source, filename, programId }) {
  return frontEndOf(source, filename, programId);
}
