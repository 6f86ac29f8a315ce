// Where a loop lowered from a call goes. Ahead of the statement whose
// expression holds it, when nothing that runs before it in that statement
// can tell; otherwise into a function of its own, called on the spot. The
// `hoist` cursor records, for the statement being compiled, whether a call
// has run, a branch may not run, or a variable was read so far.

import { METHODS } from './builtins.mjs';
import { loopCallKind, lowerLoopCall } from './collections.mjs';
import { lowerExpr } from './expressions.mjs';
import { newBinding, spanOf, withCursors } from './state.mjs';
import { CHANGES, changesState, isFunction, someNode, unwrapTypes } from './syntax.mjs';

// Compiles with `out` as the place where a loop lowered from a call goes
// (see `hoist`); `out` null: nowhere, as in a loop's test.
export function hoisting(st, out, compile) {
  const hoist = out === null ? null : { out, impure: 0, branch: 0, reads: 0 };
  return withCursors(st, { hoist }, compile);
}

// A variable read: a loop lowered from a call after it in the same
// statement moves ahead of it only if the loop cannot change it.
export function noteRead(st) {
  if (st.hoist !== null) st.hoist.reads++;
}

// An expression that may run code of the program or change state: a loop
// lowered from a call after it in the same statement cannot move ahead of it.
export function impure(st, ir) {
  if (st.hoist !== null && ir.k !== 'builtin' && !ir.hoisted) st.hoist.impure++;
  delete ir.hoisted;
  return ir;
}

// An operand that may not run: a loop inside it cannot move out of it.
export function inBranch(st, compile) {
  if (st.hoist === null) return compile();
  st.hoist.branch++;
  try {
    return compile();
  } finally {
    st.hoist.branch--;
  }
}

// Whether evaluating a loop call (its receiver, its arguments, its
// callbacks) changes nothing that the program could have read before it:
// no call but loop calls of methods that leave their array as it was, each
// callback a function literal without calls or assignments.
function isQuiet(st, node, scope) {
  const kind = loopCallKind(st, node, scope);
  if (kind === null || kind.spread) return !changesState(node);
  const row = kind.array === undefined ? null : METHODS.get(kind.array);
  // A method that changes its array (`sort`) changes what was read of it.
  if (row !== null && !row.readsOnly) return false;
  const takesCallback = row !== null && row.callback !== undefined;
  const argumentsQuiet = node.arguments.every((argument, i) => {
    const value = unwrapTypes(argument.type === 'SpreadElement' ? argument.argument : argument);
    if (!takesCallback || i > 0) return isQuiet(st, value, scope);
    return isFunction(value) && !someNode(value.body, (n) => CHANGES.has(n.type) && !isFunction(n));
  });
  return argumentsQuiet && (kind.math !== undefined || isQuiet(st, unwrapTypes(unwrapTypes(node.callee).object), scope));
}

// A loop lowered from a call goes just before the statement whose
// expression holds it when nothing that runs before it in that statement
// can tell: no call or await ran before it, it is not in a branch that may
// not run, and a variable read before it cannot be changed by it.
// Anywhere else it goes into a function of its own, called on the spot.
export function placeLoopCall(st, node, scope) {
  const hoist = st.hoist;
  if (hoist === null || hoist.impure > 0 || hoist.branch > 0 || (hoist.reads > 0 && !isQuiet(st, node, scope))) {
    return lowerLoopCallValue(st, node, scope);
  }
  return { ...lowerLoopCall(st, node, scope, hoist.out), hoisted: true };
}

// A call lowered to a loop inside a larger expression: a function of its
// own, called on the spot, holds the loop; the array that the chain of
// calls starts from is its argument, so that an `await` there stays in the
// entry function.
function lowerLoopCallValue(st, node, scope) {
  const span = spanOf(st, node);
  let base = null;
  if (loopCallKind(st, node, scope).array) {
    base = node;
    for (;;) {
      const receiver = unwrapTypes(unwrapTypes(base.callee).object);
      if (loopCallKind(st, receiver, scope)?.array === undefined) break;
      base = receiver;
    }
    base = unwrapTypes(unwrapTypes(base.callee).object);
  }
  const param = newBinding(st);
  const body = [];
  const loopBase = base === null ? null : { node: base, read: { k: 'binding', binding: param } };
  withCursors(st, { loopBase, loops: [], inlineReturn: null }, () => {
    const value = hoisting(st, body, () => lowerLoopCall(st, node, scope, body));
    body.push({ k: 'return', value, span });
  });
  const fn = { name: 'loop', params: base === null ? [] : [{ binding: param }], body, span };
  return {
    k: 'call_value',
    callee: { k: 'function', function: fn, span },
    args: base === null ? [] : [lowerExpr(st, base, scope)],
  };
}
