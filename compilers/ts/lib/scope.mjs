// Names in scope, and what the compiler can see of them without running the
// program: the strings a key can be, whether a value is a string or an object.

import { constantOf, keyName, unwrapTypes } from './syntax.mjs';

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

export function isString(node, scope, seen = new Set()) {
  node = unwrapTypes(node);
  switch (node.type) {
    case 'StringLiteral':
    case 'TemplateLiteral':
      return true;
    case 'BinaryExpression':
      return node.operator === '+' && (isString(node.left, scope, seen) || isString(node.right, scope, seen));
    case 'ConditionalExpression':
      return isString(node.consequent, scope, seen) && isString(node.alternate, scope, seen);
    case 'CallExpression':
      return writesText(unwrapTypes(node.callee), scope);
    case 'Identifier': {
      if (knownKeys(node, scope) !== null) return true;
      const defined = constInit(node, scope, seen);
      return defined !== null && isString(defined.init, defined.scope, seen);
    }
    default:
      return false;
  }
}

// The names a top-level constant object is built with, when `node` names
// one (itself, or through constants that hold it); null otherwise.
export function constantObjectKeys(node, scope, seen = new Set()) {
  const defined = constInit(unwrapTypes(node), scope, seen);
  if (defined === null) return null;
  const init = unwrapTypes(defined.init);
  if (init.type === 'Identifier') return constantObjectKeys(init, defined.scope, seen);
  return defined.moduleConst && init.type === 'ObjectExpression' ? init.properties.map(keyName) : null;
}

// `String(…)` and `x.toFixed(…)` give text.
function writesText(callee, scope) {
  if (callee.type === 'Identifier') return callee.name === 'String' && scope.lookup('String') === null;
  return callee.type === 'MemberExpression' && !callee.computed && callee.property.type === 'Identifier' &&
    callee.property.name === 'toFixed';
}

export function isObject(node, scope, seen = new Set()) {
  node = unwrapTypes(node);
  if (node.type === 'ObjectExpression') return true;
  const defined = constInit(node, scope, seen);
  return defined !== null && isObject(defined.init, defined.scope, seen);
}
