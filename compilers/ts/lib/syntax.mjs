// Questions about the syntax tree that need no scope: what a pattern
// declares, what a literal is worth, whether a subtree may change state.

import { c } from './ir.mjs';
import { M } from './messages.mjs';
import { Refusal } from './refusal.mjs';

const TYPE_WRAPPERS = new Set([
  'TSAsExpression', 'TSSatisfiesExpression', 'TSNonNullExpression', 'TSTypeAssertion',
]);
export const TYPE_DECLARATIONS = new Set([
  'TSTypeAliasDeclaration', 'TSInterfaceDeclaration', 'TSDeclareFunction',
]);

export function unwrapTypes(node) {
  while (TYPE_WRAPPERS.has(node.type)) node = node.expression;
  return node;
}

// The names a declaration pattern binds, in order.
export function patternNames(pattern, out = []) {
  switch (pattern.type) {
    case 'Identifier':
      out.push(pattern.name);
      break;
    case 'ObjectPattern':
      for (const p of pattern.properties) patternNames(p.type === 'RestElement' ? p : p.value, out);
      break;
    case 'ArrayPattern':
      for (const element of pattern.elements) if (element) patternNames(element, out);
      break;
    case 'AssignmentPattern':
      patternNames(pattern.left, out);
      break;
    case 'RestElement':
      patternNames(pattern.argument, out);
      break;
    default:
      throw new Refusal(pattern, M.unsupported('this declaration'));
  }
  return out;
}

// A constant value written in the source (`1`, `-1`, `'a'`, `` `a` ``,
// `true`, `null`), or null when the expression is something else.
export function constantOf(node) {
  node = unwrapTypes(node);
  switch (node.type) {
    case 'NumericLiteral':
      return c.number(node.value);
    case 'StringLiteral':
      return c.string(node.value);
    case 'BooleanLiteral':
      return c.bool(node.value);
    case 'NullLiteral':
      return c.null();
    case 'TemplateLiteral':
      return node.expressions.length === 0 ? c.string(node.quasis[0].value.cooked) : null;
    case 'UnaryExpression':
      if (node.operator === '-' && unwrapTypes(node.argument).type === 'NumericLiteral') {
        return c.number(-unwrapTypes(node.argument).value);
      }
      return null;
    case 'Identifier':
      return node.name === 'undefined' ? c.undefined() : null;
    default:
      return null;
  }
}

export function keyName(property) {
  const name = propertyName(property);
  if (name === null) throw new Refusal(property.key, M.computedKey);
  return name;
}

// The name of the method that a call `x.name(…)` calls; null for any other
// expression.
export function methodName(node) {
  if (node.type !== 'CallExpression') return null;
  const callee = unwrapTypes(node.callee);
  return callee.type === 'MemberExpression' && !callee.computed && callee.property.type === 'Identifier'
    ? callee.property.name : null;
}

// The name a property's or a type member's key spells; null for a computed
// key.
export function propertyName(property) {
  if (property.computed) return null;
  const key = property.key;
  switch (key.type) {
    case 'Identifier':
      return key.name;
    case 'StringLiteral':
      return key.value;
    case 'NumericLiteral':
      return String(key.value);
    default:
      return null;
  }
}

// Walks every node under `node` (an AST node or a list of them).
export function someNode(node, test) {
  if (node === null || typeof node !== 'object') return false;
  if (Array.isArray(node)) return node.some((item) => someNode(item, test));
  if (typeof node.type === 'string' && test(node)) return true;
  for (const key in node) {
    if (key !== 'loc' && key !== 'leadingComments' && key !== 'trailingComments' &&
        key !== 'extra' && someNode(node[key], test)) return true;
  }
  return false;
}

// Whether evaluating `node` may run code or change state: a call, an
// assignment, an await, or a function that may capture a variable.
export function changesState(node) {
  return someNode(node, (n) => CHANGES.has(n.type));
}
export const CHANGES = new Set(['CallExpression', 'NewExpression', 'AssignmentExpression', 'UpdateExpression',
  'AwaitExpression', 'ArrowFunctionExpression', 'FunctionExpression', 'ObjectMethod',
  'OptionalCallExpression', 'TaggedTemplateExpression']);

export function isFunctionLiteral(node) {
  return node.type === 'ArrowFunctionExpression' || node.type === 'FunctionExpression';
}

export function isFunction(node) {
  return node.type === 'ArrowFunctionExpression' || node.type === 'FunctionExpression' ||
    node.type === 'ObjectMethod';
}

// How many identifiers in `node` are spelled `name` (a member's property
// name included: the count errs high, never low).
export function countName(node, name) {
  let count = 0;
  someNode(node, (n) => {
    if (n.type === 'Identifier' && n.name === name) count++;
    return false;
  });
  return count;
}

// Whether `name` is assigned (`=`, `+=`, `++`…) anywhere in `node`.
export function assignsName(node, name) {
  return someNode(node, (n) => {
    const target = n.type === 'AssignmentExpression' ? n.left : n.type === 'UpdateExpression' ? n.argument : null;
    return target !== null && target.type === 'Identifier' && target.name === name;
  });
}
