// The shared compiler back end: core IR in on standard input, the artifact
// out on standard output, or a JSON line per refusal on standard error.

import { spawn } from 'node:child_process';

import { listed } from './refusal.mjs';

function backendProgram() {
  const named = process.env.NRX_BACKEND;
  return named !== undefined && named !== '' ? named : 'nrx-backend';
}

// Resolves to { ok: true, artifact } or { ok: false, error } where a refusal
// names its file, line and column.
export function runBackend(irText, file) {
  const program = backendProgram();
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (error) {
      resolve({ ok: false, error: startFailure(program, error) });
      return;
    }
    const out = [];
    const err = [];
    let startError = null;
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.on('error', (error) => {
      startError = error;
    });
    // A back end that stops reading early shows in its exit status.
    child.stdin.on('error', () => {});
    child.on('close', (code, signal) => {
      if (startError !== null) {
        resolve({ ok: false, error: startFailure(program, startError) });
        return;
      }
      const stdout = Buffer.concat(out).toString('utf8');
      const stderr = Buffer.concat(err).toString('utf8').trim();
      if (code === 0) {
        resolve({ ok: true, artifact: stdout.replace(/\n$/, '') });
      } else if (code === 2) {
        resolve({ ok: false, error: refusalText(stderr, file) });
      } else {
        const how = signal !== null ? `was ended by ${signal}` : `exited with status ${code}`;
        resolve({ ok: false, error: `the compiler back end ${how}${stderr ? `: ${stderr}` : ''}` });
      }
    });
    child.stdin.end(irText);
  });
}

// The artifact as a JSON value. The back end writes control characters
// other than TAB, LF and CR raw inside strings, which JSON.parse refuses:
// they are escaped first (outside a string they are not JSON either way).
export function parseArtifact(text) {
  const escaped = text.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  return JSON.parse(escaped);
}

function startFailure(program, error) {
  if (error && error.code === 'ENOENT') {
    return `the compiler back end \`${program}\` was not found: set NRX_BACKEND or put nrx-backend on PATH`;
  }
  return `the compiler back end \`${program}\` could not start: ${error && error.message}`;
}

// "file:line:column: message" for each of the back end's refusal lines, in
// the order it wrote them (the order of their places).
function refusalText(stderr, file) {
  try {
    const lines = stderr.split('\n').filter((l) => l.trim().startsWith('{')).map((l) => {
      const refusal = JSON.parse(l);
      if (typeof refusal.message !== 'string') throw new TypeError('no message');
      const where = refusal.line > 0 ? `:${refusal.line}:${refusal.column}` : '';
      return `${refusal.file || file}${where}: ${refusal.message}`;
    });
    if (lines.length === 0) throw new TypeError('no refusal');
    return listed(lines);
  } catch {
    return `${file}: the compiler back end refused the program: ${stderr}`;
  }
}
