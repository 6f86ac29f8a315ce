// Refusals: a construct the compiler leaves out, with the node that shows
// where, and the text that reports every refusal of a file.

import { Columns } from './columns.mjs';
import { M } from './messages.mjs';

// A construct the compiler refuses, with the node that shows where.
export class Refusal extends Error {
  constructor(node, message) {
    super(message);
    this.node = node;
  }
}

// Every refusal of one program, thrown once the whole program has been read.
export class Refusals extends Error {
  constructor(refusals, ir = null) {
    super(refusals.map((refusal) => refusal.message).join('\n'));
    this.refusals = refusals;
    this.ir = ir;
  }
}

// Refusals listed after the first one in a compile error.
const MAX_MORE_REFUSALS = 20;

// "file:line:column: message" for a refusal or a parse error.
export function located(columns, file, error) {
  if (error instanceof Refusal) {
    const { node } = error;
    return `${file}:${node.loc.start.line}:${columns.of(node.start, node.loc.start.column)}: ${error.message}`;
  }
  const offset = error.loc.index ?? error.pos;
  const message = error.message.replace(/ \(\d+:\d+\)$/, '');
  return `${file}:${error.loc.line}:${columns.of(offset, error.loc.column)}: ${message}`;
}

// Every refusal of a file, in source order: the first names the error's
// place, the others follow one per line.
export function refusalText(source, file, refusals) {
  const columns = new Columns(source);
  const ordered = [...refusals].sort((a, b) => a.node.start - b.node.start);
  return listed(ordered.map((refusal) => located(columns, file, refusal)));
}

// The refusals as the core IR lists them, placed as spans count.
export function listedInIr(source, refusals) {
  const columns = new Columns(source);
  return refusals.map(({ node, message }) => ({
    line: node.loc.start.line,
    column: columns.of(node.start, node.loc.start.column),
    message,
  }));
}

// Refusal lines in the order given, each once, the ones past the first
// MAX_MORE_REFUSALS + 1 only counted.
export function listed(lines) {
  const unique = [...new Set(lines)];
  const shown = unique.slice(0, 1 + MAX_MORE_REFUSALS);
  if (unique.length > shown.length) shown.push(M.moreRefusals(unique.length - shown.length));
  return shown.join('\n');
}

// A refusal at a source offset that no node marks.
export function refusalAt(source, offset, message) {
  let line = 1;
  let lineStart = 0;
  for (let i = source.indexOf('\n'); i !== -1 && i < offset; i = source.indexOf('\n', i + 1)) {
    line++;
    lineStart = i + 1;
  }
  return new Refusal({ start: offset, loc: { start: { line, column: offset - lineStart } } }, message);
}
