// Spread and rest: `[...a, x]`, `{ ...o, k: v }`, `items.push(...more)`,
// `const [first, ...others] = list` and `const { id, ...others } = o`.
// An array's elements are walked to the length it had at the start, as
// JavaScript takes them all before it goes on. An object's members are
// copied by name, and the engine lists no object's names, so only an object
// whose names the compiler can see spreads: those it is built with or its
// type lists, and every name the program assigns a member by. A member
// that is absent (undefined) is not copied, as JavaScript copies only the
// members an object has.

import { hold } from './declarations.mjs';
import { DIRECT, eachElement, hidden } from './elements.mjs';
import { lowerExpr, lowerProperty } from './expressions.mjs';
import { c } from './ir.mjs';
import { isOnly, kindOf, mayBe, namesOf } from './kinds.mjs';
import { M } from './messages.mjs';
import { refuse, shown } from './state.mjs';

// A literal that spreads into itself, built in `out`: the expression of its
// value.
export function lowerSpread(st, node, scope, out, span) {
  const ctx = { out, span };
  if (node.type === 'ArrayExpression') {
    const result = hidden(st, ctx, { k: 'array', elements: [] });
    for (const element of node.elements) {
      if (element === null) {
        refuse(st, node, M.hole);
      } else if (element.type === 'SpreadElement') {
        pushEach(st, result, element.argument, scope, out, span);
      } else {
        out.push({ k: 'push', array: result, value: lowerExpr(st, element, scope), span });
      }
    }
    return result;
  }
  const result = hidden(st, ctx, { k: 'object', members: [] });
  for (const property of node.properties) {
    if (property.type === 'SpreadElement') {
      const source = hold(st, lowerExpr(st, property.argument, scope), out, span);
      copyMembers(st, result, source, kindOf(st, property.argument, scope), [], property.argument, out, span);
      continue;
    }
    const { key, value } = lowerProperty(st, property, scope);
    out.push({ k: 'assign', target: { k: 'member', object: result, key }, value, span });
  }
  return result;
}

// `array.push(...list)`, and a spread element: each element of `list` pushed
// onto `array` (which may be `list` itself: the walk stops at the length
// the list had).
export function pushEach(st, array, listNode, scope, out, span) {
  const kind = kindOf(st, listNode, scope);
  if (mayBe(kind, 'string')) refuse(st, listNode, M.spreadText);
  else if (isOnly(kind, 'object')) refuse(st, listNode, M.spreadNotArray(shown(st, listNode)));
  const ctx = { out, span, array: hold(st, lowerExpr(st, listNode, scope), out, span) };
  eachElement(st, ctx, { element: DIRECT }, (item) => [{ k: 'push', array, value: item, span }]);
}

// The members of `source` (of kind `kind`) but those in `left`, set on
// `target` in `out`: none when it is null or undefined, as JavaScript spreads
// them. `at` is the node a refusal names.
export function copyMembers(st, target, source, kind, left, at, out, span) {
  const names = namesOf(kind);
  if (names === null) {
    refuse(st, at, mayBe(kind, 'string') ? M.spreadText : M.unlistedMembers(shown(st, at), st.isTs));
  }
  const copies = [];
  if (mayBe(kind, 'null') || mayBe(kind, 'undefined')) {
    const there = { k: 'binary', op: 'ne', left: { k: 'logical', op: 'nullish', left: source, right: c.null() }, right: c.null() };
    out.push({ k: 'if', test: there, then: copies, span });
  } else {
    out.push({ k: 'block', body: copies, span });
  }
  // Filled once every name the program assigns a member by is known.
  st.nameFills.push((assigned) => {
    for (const name of new Set([...(names ?? []), ...assigned])) {
      if (left.includes(name)) continue;
      const read = { k: 'member', object: source, key: name };
      copies.push({
        k: 'if',
        test: { k: 'binary', op: 'ne', left: read, right: c.undefined() },
        then: [{ k: 'assign', target: { k: 'member', object: target, key: name }, value: read, span }],
        span,
      });
    }
  });
}

// `const [a, b, ...others] = held`: the elements from the rest's place on.
export function arrayRest(held, from, span) {
  return { k: 'builtin', name: 'slice', args: [held, c.number(from), c.undefined()], span };
}
