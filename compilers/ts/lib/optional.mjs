// Optional chaining: `a?.b`, `a?.[i]`, `f?.()`. Where the value before a
// `?.` is null or undefined the whole chain is undefined, and nothing after
// it runs; otherwise the chain goes on as if the `?.` were a `.`.

import { lowerExpr } from './expressions.mjs';
import { inBranch } from './hoist.mjs';
import { c } from './ir.mjs';
import { Scope } from './scope.mjs';
import { newBinding, spanOf, withCursors } from './state.mjs';

const LINKS = { OptionalMemberExpression: 'object', OptionalCallExpression: 'callee' };
const PLAIN = { OptionalMemberExpression: 'MemberExpression', OptionalCallExpression: 'CallExpression' };
// The name the checked value goes by when it is evaluated once; no source
// name can hold a `%`.
const CHECKED = '%checked';

// Whether `node` is a link of the chain that `root` heads: a member or call
// of it, or a `!` inside it. A parenthesized chain is a chain of its own.
function isLink(node, root) {
  if (node.type === 'TSNonNullExpression') return true;
  return LINKS[node.type] !== undefined && (node === root || !node.extra?.parenthesized);
}

// The chain's links from the outermost in.
function linksOf(root) {
  const links = [];
  for (let node = root; isLink(node, root); node = node.expression ?? node[LINKS[node.type]]) links.push(node);
  return links;
}

// The first `?.` the chain evaluates: the innermost optional link.
function firstOptional(root) {
  return linksOf(root).findLast((link) => link.optional) ?? null;
}

// The chain with the link `at` made a plain one whose object (or callee) is
// `replacement`; `plain`: every link a plain one, as no `?.` is left.
function rewrite(root, at, replacement, plain) {
  const copy = (node) => {
    if (!isLink(node, root)) return node;
    if (node.type === 'TSNonNullExpression') return { ...node, expression: copy(node.expression) };
    const key = LINKS[node.type];
    const type = plain ? PLAIN[node.type] : node.type;
    if (node === at) return { ...node, type, optional: false, [key]: replacement };
    return { ...node, type, [key]: copy(node[key]) };
  };
  return copy(root);
}

// Whether evaluating `node` twice, with nothing run in between, reads the
// same value: names and members by a name or a literal key.
function rereadable(node) {
  switch (node.type) {
    case 'Identifier':
      return true;
    case 'TSNonNullExpression':
    case 'TSAsExpression':
    case 'TSSatisfiesExpression':
      return rereadable(node.expression);
    case 'MemberExpression':
    case 'OptionalMemberExpression':
      return rereadable(node.object) && (!node.computed || node.property.type === 'Identifier' ||
        node.property.type === 'StringLiteral' || node.property.type === 'NumericLiteral');
    default:
      return false;
  }
}

export function lowerOptionalChain(st, root, scope) {
  const link = firstOptional(root);
  if (link === null) return lowerExpr(st, rewrite(root, null, null, true), scope);
  const checked = link[LINKS[link.type]];
  const plain = linksOf(root).filter((each) => each.optional).length === 1;
  const rest = (replacement) => rewrite(root, link, replacement, plain);
  if (rereadable(checked)) return lowerChecked(st, lowerExpr(st, checked, scope), rest(checked), scope);
  // Anything else is evaluated once, as the argument of a function that
  // checks it and goes on with the chain.
  const span = spanOf(st, checked);
  const binding = newBinding(st);
  const inner = new Scope(scope);
  inner.names.set(CHECKED, { kind: 'var', binding, isConst: true });
  const name = { type: 'Identifier', name: CHECKED, start: checked.start, end: checked.end, loc: checked.loc };
  const body = withCursors(st, { loops: [], inlineReturn: null, hoist: null }, () =>
    [{ k: 'return', value: lowerChecked(st, { k: 'binding', binding }, rest(name), inner), span }]);
  return {
    k: 'call_value',
    callee: { k: 'function', function: { name: 'chain', params: [{ binding }], body, span }, span },
    args: [lowerExpr(st, checked, scope)],
  };
}

// undefined when `value` is null or undefined, else the rest of the chain.
function lowerChecked(st, value, rest, scope) {
  return {
    k: 'cond',
    test: { k: 'binary', op: 'eq', left: { k: 'logical', op: 'nullish', left: value, right: c.null() }, right: c.null() },
    then: c.undefined(),
    else: inBranch(st, () => lowerExpr(st, rest, scope)),
  };
}
