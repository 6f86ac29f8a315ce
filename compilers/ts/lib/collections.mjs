// Collections: the array methods and list idioms, each lowered to a loop in
// place or to a list helper of the back end, and `Math.min`/`Math.max` over
// spread arrays.

import { checkArity, GLOBALS, METHODS } from './builtins.mjs';
import {
  closureArgument, hidden, once, withCallback, withElementCallback,
} from './elements.mjs';
import { hold } from './declarations.mjs';
import { lowerExpr, refuseStringArgument } from './expressions.mjs';
import { c, constantValue } from './ir.mjs';
import { kindOf, mayBe } from './kinds.mjs';
import { M } from './messages.mjs';
import { checkNumber } from './operands.mjs';
import { Refusal } from './refusal.mjs';
import { lowerSpread } from './spread.mjs';
import { newBinding, spanOf } from './state.mjs';
import { unwrapTypes } from './syntax.mjs';

// A call that lowers to a loop: { array: method } for an array method,
// { math: 'min' | 'max' } for `Math.min`/`Math.max` over a spread array,
// { spread: 'array' | 'object' } for a literal that spreads into itself;
// null for any other expression.
export function loopCallKind(st, node, scope) {
  if (node.type === 'ArrayExpression' || node.type === 'ObjectExpression') {
    const parts = node.type === 'ArrayExpression' ? node.elements : node.properties;
    return parts.some((part) => part?.type === 'SpreadElement') ? { spread: node.type === 'ArrayExpression' ? 'array' : 'object' } : null;
  }
  if (node.type !== 'CallExpression') return null;
  const callee = unwrapTypes(node.callee);
  if (callee.type !== 'MemberExpression' || callee.computed || callee.property.type !== 'Identifier') {
    return null;
  }
  const name = callee.property.name;
  const object = unwrapTypes(callee.object);
  if (object.type === 'Identifier' && scope.lookup(object.name) === null) {
    const spread = node.arguments.some((argument) => argument.type === 'SpreadElement');
    return spread && GLOBALS.get(object.name)?.members?.get(name)?.overSpread ? { math: name } : null;
  }
  if (METHODS.get(name)?.loop === undefined || mayBe(kindOf(st, object, scope), 'string')) return null;
  if (object.type === 'Identifier' && scope.lookup(object.name).kind !== 'var') return null;
  return { array: name };
}

// Emits the loop of a call to `out` and gives the expression of its value.
export function lowerLoopCall(st, node, scope, out) {
  const kind = loopCallKind(st, node, scope);
  const span = spanOf(st, node);
  if (kind.math) return lowerMathOverSpread(st, node, kind.math, scope, out, span);
  if (kind.spread) return lowerSpread(st, node, scope, out, span);
  const receiverNode = unwrapTypes(unwrapTypes(node.callee).object);
  let receiver;
  if (st.loopBase !== null && receiverNode === st.loopBase.node) receiver = st.loopBase.read;
  else if (loopCallKind(st, receiverNode, scope)?.array) receiver = lowerLoopCall(st, receiverNode, scope, out);
  else receiver = lowerExpr(st, receiverNode, scope);
  for (const argument of node.arguments) {
    if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spreadCall);
  }
  const row = METHODS.get(kind.array);
  const ctx = {
    node, name: kind.array, row, scope, out, span, args: node.arguments,
    array: hold(st, receiver, out, span),
  };
  checkArity(node, row);
  return row.loop(st, ctx);
}

export function lowerMap(st, ctx) {
  const result = hidden(st, ctx, { k: 'array', elements: [] });
  withCallback(st, ctx, (x, i, value) => [{ k: 'push', array: result, value, span: ctx.span }]);
  return result;
}

export function lowerForEach(st, ctx) {
  withCallback(st, ctx, () => [], { asStatement: true });
  return c.undefined();
}

export function lowerFilter(st, ctx) {
  const result = hidden(st, ctx, { k: 'array', elements: [] });
  withElementCallback(st, ctx, (x, i, value) =>
    [{ k: 'if', test: value, then: [{ k: 'push', array: result, value: x, span: ctx.span }], span: ctx.span }]);
  return result;
}

// `some`, `every`, `find`, `findIndex`: the first element whose test
// decides stops the loop.
function lowerSearch(st, ctx, initial, found, negate, withElement) {
  const result = hidden(st, ctx, initial);
  const each = (x, i, value) => [{
    k: 'if',
    test: negate ? { k: 'unary', op: 'not', operand: value } : value,
    then: [
      { k: 'assign', target: result, value: found(x, i), span: ctx.span },
      { k: 'break', span: ctx.span },
    ],
    span: ctx.span,
  }];
  if (withElement) withElementCallback(st, ctx, each);
  else withCallback(st, ctx, each);
  return result;
}

export function lowerSome(st, ctx) {
  return lowerSearch(st, ctx, c.bool(false), () => c.bool(true), false, false);
}

export function lowerEvery(st, ctx) {
  return lowerSearch(st, ctx, c.bool(true), () => c.bool(false), true, false);
}

export function lowerFind(st, ctx) {
  return lowerSearch(st, ctx, c.undefined(), (x) => x, false, true);
}

export function lowerFindIndex(st, ctx) {
  return listHelper(st, ctx, 'find_index', [closureArgument(st, ctx.args[0], ctx)]);
}

export function lowerReduce(st, ctx) {
  const { span } = ctx;
  if (ctx.args.length === 2 && isPlainSum(ctx.args[0])) {
    return listHelper(st, ctx, 'sum', [lowerExpr(st, ctx.args[1], ctx.scope)]);
  }
  let from = 0;
  let accumulator;
  if (ctx.args.length === 2) {
    accumulator = hidden(st, ctx, lowerExpr(st, ctx.args[1], ctx.scope));
  } else {
    ctx.out.push({
      k: 'if',
      test: { k: 'binary', op: 'eq', left: { k: 'length', value: ctx.array }, right: c.number(0) },
      then: [{ k: 'throw', value: c.string('Reduce of empty array with no initial value'), span }],
      span,
    });
    accumulator = hidden(st, ctx, { k: 'index', object: ctx.array, index: c.number(0) });
    from = 1;
  }
  withCallback(st, ctx, (x, i, value) => [{ k: 'assign', target: accumulator, value, span }],
    { first: [accumulator], from });
  return accumulator;
}

// `(a, x) => a + x`: each element added to the running value, in order.
function isPlainSum(node) {
  const fn = unwrapTypes(node);
  if (fn.type !== 'ArrowFunctionExpression' && fn.type !== 'FunctionExpression') return false;
  if (fn.async || fn.generator || fn.params.length !== 2) return false;
  const [total, item] = fn.params;
  if (total.type !== 'Identifier' || item.type !== 'Identifier' || total.name === item.name) return false;
  let body = fn.body;
  if (body.type === 'BlockStatement') {
    const only = body.body.length === 1 ? body.body[0] : null;
    if (only === null || only.type !== 'ReturnStatement' || only.argument === null) return false;
    body = only.argument;
  }
  body = unwrapTypes(body);
  if (body.type !== 'BinaryExpression' || body.operator !== '+') return false;
  const left = unwrapTypes(body.left);
  const right = unwrapTypes(body.right);
  return left.type === 'Identifier' && left.name === total.name &&
    right.type === 'Identifier' && right.name === item.name;
}

// A list helper of the back end over the receiver, its value held at once so
// that the helper comes first in its statement (and can yield).
function listHelper(st, ctx, name, args) {
  return hidden(st, ctx, { k: 'builtin', name, args: [ctx.array, ...args], span: ctx.span });
}

// An argument the helper reads as given, undefined when it is missing.
function optionalArgument(st, ctx, i) {
  return i < ctx.args.length ? lowerExpr(st, ctx.args[i], ctx.scope) : c.undefined();
}

export function lowerIncludes(st, ctx) {
  return listHelper(st, ctx, 'contains', [lowerExpr(st, ctx.args[0], ctx.scope)]);
}

export function lowerIndexOf(st, ctx) {
  return listHelper(st, ctx, 'index_of', [lowerExpr(st, ctx.args[0], ctx.scope)]);
}

export function lowerJoin(st, ctx) {
  return listHelper(st, ctx, 'join', [optionalArgument(st, ctx, 0)]);
}

export function lowerSlice(st, ctx) {
  return listHelper(st, ctx, 'slice', [optionalArgument(st, ctx, 0), optionalArgument(st, ctx, 1)]);
}

// Arrays joined into a new one: each argument must be an array.
export function lowerConcat(st, ctx) {
  const { span } = ctx;
  const parts = [ctx.array, ...ctx.args.map((argument) => {
    const node = unwrapTypes(argument);
    if (node.type === 'ArrayExpression') return { literal: lowerExpr(st, node, ctx.scope).elements };
    return once(st, ctx, lowerExpr(st, argument, ctx.scope));
  })];
  const result = hidden(st, ctx, { k: 'array', elements: [] });
  for (const part of parts) {
    if (part.literal) {
      for (const value of part.literal) ctx.out.push({ k: 'push', array: result, value, span });
      continue;
    }
    const binding = newBinding(st);
    ctx.out.push({
      k: 'for_each', binding, declare: true, iterable: part, span,
      body: [{ k: 'push', array: result, value: { k: 'binding', binding }, span }],
    });
  }
  return result;
}

// `list.at(i)`: the element i places from the start, or from the end where
// i is negative, its fraction cut off (NaN counts as 0); undefined outside
// the array.
export function lowerAt(st, ctx) {
  const index = lowerExpr(st, ctx.args[0], ctx.scope);
  checkNumber(st, ctx.row.spelled, ctx.args[0], ctx.scope);
  const length = { k: 'length', value: ctx.array };
  const place = index.k === 'number' ? knownPlace(constantValue(index), length) : placeAt(st, ctx, index, length);
  return hidden(st, ctx, {
    k: 'cond',
    test: { k: 'logical', op: 'and', left: binary('ge', place, c.number(0)), right: binary('lt', place, length) },
    then: { k: 'index', object: ctx.array, index: place },
    else: c.undefined(),
  });
}

const binary = (op, left, right) => ({ k: 'binary', op, left, right });

// The place of a constant index, worked out here.
function knownPlace(index, length) {
  const cut = Math.trunc(index) || 0;
  return cut < 0 ? binary('add', length, c.number(cut)) : c.number(cut);
}

// The place of an index the run gives, cut by the back end's `trunc`.
function placeAt(st, ctx, index, length) {
  const cut = hidden(st, ctx, { k: 'builtin', name: 'trunc', args: [index], span: ctx.span });
  return hidden(st, ctx, {
    k: 'cond',
    test: binary('lt', cut, c.number(0)),
    then: binary('add', length, cut),
    // NaN is neither below 0 nor at or above it.
    else: { k: 'cond', test: binary('ge', cut, c.number(0)), then: cut, else: c.number(0) },
  });
}

// The back end's stable sort in place; its value is the array itself.
export function lowerSort(st, ctx) {
  const comparator = unwrapTypes(ctx.args[0]);
  if (st.source.slice(comparator.start, comparator.end).includes('localeCompare')) {
    throw new Refusal(comparator, M.sortByString);
  }
  const order = closureArgument(st, ctx.args[0], ctx);
  ctx.out.push({ k: 'expr', value: { k: 'builtin', name: 'sort', args: [ctx.array, order], span: ctx.span }, span: ctx.span });
  return ctx.array;
}

// `Math.min(a, ...list)`: each argument in order, a spread one by the back
// end's `min_of`, folded pairwise by `Math.min` (which gives the same).
function lowerMathOverSpread(st, node, name, scope, out, span) {
  const ctx = { span, out };
  const values = node.arguments.map((argument) => {
    if (argument.type !== 'SpreadElement') {
      refuseStringArgument(st, argument, name, scope);
      return once(st, ctx, lowerExpr(st, argument, scope));
    }
    const list = unwrapTypes(argument.argument);
    const iterable = loopCallKind(st, list, scope) !== null ? lowerLoopCall(st, list, scope, out) : lowerExpr(st, list, scope);
    return hidden(st, ctx, { k: 'builtin', name: `${name}_of`, args: [iterable, c.null()], span });
  });
  return values.reduce((result, value) => ({ k: 'builtin', name, args: [result, value], span }));
}
