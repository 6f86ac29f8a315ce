// Names in scope, and the strings a key can be for certain: a literal, a
// constant, the constant of a loop over literal strings.

import { c } from './ir.mjs';
import { constantOf, isFunctionLiteral, unwrapTypes } from './syntax.mjs';

export class Scope {
  constructor(parent) {
    this.parent = parent;
    this.names = new Map();
  }

  lookup(name) {
    for (let scope = this; scope !== null; scope = scope.parent) {
      const entry = scope.names.get(name);
      if (entry !== undefined) return entry;
    }
    return null;
  }
}

// The function a variable stands for: the one it declares, or the function
// literal a `const` holds; null for any other.
export function functionOf(entry) {
  if (entry.fnNode) return entry.fnNode;
  const init = entry.isConst && entry.init ? unwrapTypes(entry.init) : null;
  return init !== null && isFunctionLiteral(init) ? init : null;
}

// The name of a refused enum or namespace stands for a value, so that its
// uses are not refused a second time as names never declared.
export function standIn(declaration, scope) {
  if (declaration.id.type === 'Identifier') scope.names.set(declaration.id.name, { kind: 'expr', value: c.undefined() });
}

// What the compiler can see of a key or a receiver without running the
// program: the constant behind a `const` name, the strings a loop constant
// walks. `seen` stops `const a = b, b = a`.
function constInit(node, scope, seen) {
  if (node.type !== 'Identifier' || seen.has(node.name)) return null;
  const entry = scope.lookup(node.name);
  if (entry === null || entry.kind !== 'var' || !entry.isConst || !entry.init) return null;
  seen.add(node.name);
  return entry;
}

// The strings a key can be, when it can only be one of a few; null otherwise.
export function knownKeys(node, scope, seen = new Set()) {
  node = unwrapTypes(node);
  const constant = constantOf(node);
  if (constant !== null) return constant.k === 'string' ? [constant.v] : null;
  if (node.type === 'Identifier') {
    const entry = scope.lookup(node.name);
    if (entry === null) return null;
    if (entry.kind === 'const') return entry.value.k === 'string' ? [entry.value.v] : null;
    if (entry.keys) return entry.keys;
    const defined = constInit(node, scope, seen);
    return defined === null ? null : knownKeys(defined.init, defined.scope, seen);
  }
  return null;
}
