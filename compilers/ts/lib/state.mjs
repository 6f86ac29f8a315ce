// The one state that every phase of the front end shares while it compiles
// a program: what it has gathered so far, its counters, and the cursors that
// say where in the program it stands.

import { Columns } from './columns.mjs';
import { M, MAX_DEPTH } from './messages.mjs';
import { Refusal } from './refusal.mjs';

export function createState(source, file, programId) {
  return {
    source,
    columns: new Columns(source),
    file,
    programId,
    isTs: /\.m?ts$/.test(file),
    // What the compile gathers: the core IR's functions and constants, the
    // effect callbacks, and the refusals met so far.
    functions: [],
    constants: [],
    effects: [],
    effectsByKey: new Map(),
    refusals: [],
    // Every name the program assigns a member by, and what needs them all:
    // reads by a run-time key and copies of an object's members by name
    // (spread, rest), each a function given the names once all are known.
    assignedKeys: new Set(),
    nameFills: [],
    // The program's syntax tree and top-level names, and every place in it
    // that can throw, found when a \`catch\` first needs them.
    program: null,
    module: null,
    programPlaces: null,
    // What the compiler can see of values: each expression's kind once found,
    // the program's type declarations by name, and the kinds a function
    // literal's parameters receive where it is an array method's callback.
    kinds: new WeakMap(),
    typeDeclarations: null,
    argumentKinds: new WeakMap(),
    // Counters: the next binding, top-level function id and hidden label,
    // and how deep the statement or expression being compiled nests (kept
    // by `nested` alone).
    nextBinding: 0,
    nextFunction: 0,
    nextLabel: 0,
    depth: 0,
    // Cursors, each set only through `withCursors`.
    // The loops and switches around the statement being compiled, innermost
    // last (a new list per loop, never changed in place), and the label a
    // labelled statement gives the loop it holds.
    loops: [],
    pendingLabel: null,
    // Set while an inlined callback's body compiles: where its `return` goes.
    inlineReturn: null,
    // Where a loop lowered from a call in the current statement goes: its
    // statement list, and whether anything has run or may not run before.
    hoist: null,
    // In a function that holds a loop lowered from a call inside an
    // expression: the node the calls start from and its parameter.
    loopBase: null,
  };
}

// Gives each named cursor its value while `compile` runs and its old value
// back after, however `compile` ends: the one place a cursor is set.
export function withCursors(st, values, compile) {
  const saved = {};
  for (const name in values) {
    saved[name] = st[name];
    st[name] = values[name];
  }
  try {
    return compile();
  } finally {
    Object.assign(st, saved);
  }
}

// Runs one piece of the program, keeping its refusal and going on with the
// next piece, so that one compile reports every piece refused.
export function attempt(st, compilePiece) {
  try {
    return compilePiece();
  } catch (error) {
    if (!(error instanceof Refusal)) throw error;
    st.refusals.push(error);
    return null;
  }
}

// One level deeper for the duration of `compileLevel`, refused past the limit.
export function nested(st, node, compileLevel) {
  if (st.depth >= MAX_DEPTH) throw new Refusal(node, M.tooDeep);
  st.depth++;
  try {
    return compileLevel();
  } finally {
    st.depth--;
  }
}

// A node as a refusal names it: its source text in backticks, or `words`
// when the text is too long or spans lines.
export function shown(st, node, words = 'this value') {
  const text = st.source.slice(node.start, node.end);
  return text.length <= 40 && !text.includes('\n') ? `\`${text}\`` : words;
}

// A refusal noted where the compile goes on as if the construct were
// accepted, so that the rest of the program is read for refusals too.
export function refuse(st, node, message) {
  st.refusals.push(new Refusal(node, message));
}

export function spanOf(st, node) {
  return [
    node.loc.start.line, st.columns.of(node.start, node.loc.start.column),
    node.loc.end.line, st.columns.of(node.end, node.loc.end.column),
  ];
}

export function newBinding(st) {
  return st.nextBinding++;
}

export function hiddenLabel(st) {
  return `%${st.nextLabel++}`;
}
