// Collections: the array methods and list idioms, each lowered to a loop in
// place, and `Math.min`/`Math.max` over spread arrays.

import {
  arrayCallback, eachElement, hidden, once, withCallback, withElementCallback,
} from './elements.mjs';
import { hold } from './declarations.mjs';
import { lowerExpr, refuseStringArgument } from './expressions.mjs';
import { c, CONSTANT_KINDS } from './ir.mjs';
import { M } from './messages.mjs';
import { Refusal } from './refusal.mjs';
import { isString } from './scope.mjs';
import { newBinding, spanOf } from './state.mjs';
import { constantOf, unwrapTypes } from './syntax.mjs';

// Array methods lowered to loops: how each lowers, and its arguments (the
// fewest, the most, and what they are).
const ARRAY_LOWERINGS = {
  map: { lower: lowerMap, fewest: 1, most: 1, takes: 'one function' },
  filter: { lower: lowerFilter, fewest: 1, most: 1, takes: 'one function' },
  forEach: { lower: lowerForEach, fewest: 1, most: 1, takes: 'one function' },
  some: { lower: lowerSome, fewest: 1, most: 1, takes: 'one function' },
  every: { lower: lowerEvery, fewest: 1, most: 1, takes: 'one function' },
  find: { lower: lowerFind, fewest: 1, most: 1, takes: 'one function' },
  findIndex: { lower: lowerFindIndex, fewest: 1, most: 1, takes: 'one function' },
  reduce: { lower: lowerReduce, fewest: 1, most: 2, takes: 'a function and an optional initial value' },
  includes: { lower: lowerIncludes, fewest: 1, most: 1, takes: 'the value sought' },
  indexOf: { lower: lowerIndexOf, fewest: 1, most: 1, takes: 'the value sought' },
  join: { lower: lowerJoin, fewest: 0, most: 1, takes: 'an optional separator' },
  slice: { lower: lowerSlice, fewest: 0, most: 2, takes: 'an optional start and end' },
  concat: { lower: lowerConcat, fewest: 0, most: Infinity, takes: 'arrays' },
  sort: { lower: lowerSort, fewest: 1, most: 1, takes: 'a comparison function: `(a, b) => a.n - b.n`' },
};
export const ARRAY_METHODS = new Set(Object.keys(ARRAY_LOWERINGS));
export const CALLBACK_METHODS = new Set(['map', 'filter', 'forEach', 'some', 'every', 'find', 'findIndex', 'reduce', 'sort']);

// A call that lowers to a loop: { array: method } for an array method,
// { math: 'min' | 'max' } for `Math.min`/`Math.max` over a spread array;
// null for any other expression.
export function loopCallKind(node, scope) {
  if (node.type !== 'CallExpression') return null;
  const callee = unwrapTypes(node.callee);
  if (callee.type !== 'MemberExpression' || callee.computed || callee.property.type !== 'Identifier') {
    return null;
  }
  const name = callee.property.name;
  const object = unwrapTypes(callee.object);
  if (object.type === 'Identifier' && scope.lookup(object.name) === null) {
    const spread = node.arguments.some((argument) => argument.type === 'SpreadElement');
    return object.name === 'Math' && (name === 'min' || name === 'max') && spread ? { math: name } : null;
  }
  if (!ARRAY_METHODS.has(name) || isString(object, scope)) return null;
  if (object.type === 'Identifier' && scope.lookup(object.name).kind !== 'var') return null;
  return { array: name };
}

// Emits the loop of a call to `out` and gives the expression of its value.
export function lowerLoopCall(st, node, scope, out) {
  const kind = loopCallKind(node, scope);
  const span = spanOf(st, node);
  if (kind.math) return lowerMathOverSpread(st, node, kind.math, scope, out, span);
  const receiverNode = unwrapTypes(unwrapTypes(node.callee).object);
  let receiver;
  if (st.loopBase !== null && receiverNode === st.loopBase.node) receiver = st.loopBase.read;
  else if (loopCallKind(receiverNode, scope)?.array) receiver = lowerLoopCall(st, receiverNode, scope, out);
  else receiver = lowerExpr(st, receiverNode, scope);
  for (const argument of node.arguments) {
    if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spread);
  }
  const ctx = {
    node, name: kind.array, scope, out, span, args: node.arguments,
    array: hold(st, receiver, out, span),
  };
  if (ctx.name === 'sort' && node.arguments.length === 0) throw new Refusal(node, M.sortDefault);
  const method = ARRAY_LOWERINGS[ctx.name];
  if (node.arguments.length < method.fewest || node.arguments.length > method.most) {
    throw new Refusal(node, M.arity(`.${ctx.name}`, method.takes));
  }
  return method.lower(st, ctx);
}

function lowerMap(st, ctx) {
  const result = hidden(st, ctx, { k: 'array', elements: [] });
  withCallback(st, ctx, (x, i, value) => [{ k: 'push', array: result, value, span: ctx.span }]);
  return result;
}

function lowerForEach(st, ctx) {
  withCallback(st, ctx, () => [], { asStatement: true });
  return c.undefined();
}

function lowerFilter(st, ctx) {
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

function lowerSome(st, ctx) {
  return lowerSearch(st, ctx, c.bool(false), () => c.bool(true), false, false);
}

function lowerEvery(st, ctx) {
  return lowerSearch(st, ctx, c.bool(true), () => c.bool(false), true, false);
}

function lowerFind(st, ctx) {
  return lowerSearch(st, ctx, c.undefined(), (x) => x, false, true);
}

function lowerFindIndex(st, ctx) {
  return lowerSearch(st, ctx, c.number(-1), (x, i) => i, false, false);
}

function lowerReduce(st, ctx) {
  const { span } = ctx;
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

function lowerIncludes(st, ctx) {
  // SameValueZero: NaN is found.
  const sought = once(st, ctx, lowerExpr(st, ctx.args[0], ctx.scope));
  const result = hidden(st, ctx, c.bool(false));
  const isNaN = sought.k === 'number' && sought.v === 'NaN';
  const known = CONSTANT_KINDS.has(sought.k) && !isNaN;
  const same = (x) => ({ k: 'binary', op: 'eq', left: x, right: sought });
  const notSelf = (x) => ({ k: 'binary', op: 'ne', left: x, right: x });
  let test;
  if (known) test = same;
  else if (isNaN) test = notSelf;
  else {
    const soughtNaN = hidden(st, ctx, notSelf(sought));
    test = (x) => ({ k: 'logical', op: 'or', left: same(x), right: { k: 'logical', op: 'and', left: soughtNaN, right: notSelf(x) } });
  }
  eachElement(st, ctx, {}, (x) => [{
    k: 'if',
    test: test(x),
    then: [{ k: 'assign', target: result, value: c.bool(true), span: ctx.span }, { k: 'break', span: ctx.span }],
    span: ctx.span,
  }]);
  return result;
}

function lowerIndexOf(st, ctx) {
  const sought = once(st, ctx, lowerExpr(st, ctx.args[0], ctx.scope));
  const result = hidden(st, ctx, c.number(-1));
  eachElement(st, ctx, {}, (x, i) => [{
    k: 'if',
    test: { k: 'binary', op: 'eq', left: x, right: sought },
    then: [{ k: 'assign', target: result, value: i, span: ctx.span }, { k: 'break', span: ctx.span }],
    span: ctx.span,
  }]);
  return result;
}

// Elements joined by the separator; undefined and null add nothing.
function lowerJoin(st, ctx) {
  const { span } = ctx;
  let separator = c.string(',');
  if (ctx.args.length === 1) {
    const given = lowerExpr(st, ctx.args[0], ctx.scope);
    separator = given.k === 'undefined' ? separator : CONSTANT_KINDS.has(given.k) ? given
      : hidden(st, ctx, { k: 'cond', test: { k: 'binary', op: 'eq', left: given, right: c.undefined() }, then: separator, else: given });
  }
  const result = hidden(st, ctx, c.string(''));
  const before = hidden(st, ctx, c.string(''));
  eachElement(st, ctx, {}, (x) => [
    { k: 'assign', target: result, op: 'add', value: before, span },
    { k: 'assign', target: result, op: 'add', value: { k: 'logical', op: 'nullish', left: x, right: c.string('') }, span },
    { k: 'assign', target: before, value: separator, span },
  ]);
  return result;
}

// A bound of `slice`, from 0 to the length: negative counts from the end,
// fractions are cut toward 0, NaN is 0.
function sliceBound(st, ctx, node, length, missing) {
  const { span } = ctx;
  const out = ctx.out;
  const constant = node === undefined ? c.undefined() : constantOf(node);
  if (constant !== null && constant.k === 'undefined') return hidden(st, ctx, missing);
  const clampLow = (b) => ({ k: 'if', test: { k: 'binary', op: 'lt', left: b, right: c.number(0) }, then: [{ k: 'assign', target: b, value: c.number(0), span }], span });
  const clampHigh = (b) => ({ k: 'if', test: { k: 'binary', op: 'gt', left: b, right: length }, then: [{ k: 'assign', target: b, value: length, span }], span });
  if (constant !== null && constant.k === 'number' && Number.isInteger(constant.v)) {
    if (constant.v >= 0) {
      const b = hidden(st, ctx, constant);
      out.push(clampHigh(b));
      return b;
    }
    const b = hidden(st, ctx, { k: 'binary', op: 'add', left: length, right: constant });
    out.push(clampLow(b));
    return b;
  }
  const b = hidden(st, ctx, lowerExpr(st, node, ctx.scope));
  const fraction = { k: 'binding', binding: newBinding(st) };
  out.push(
    { k: 'if', test: { k: 'binary', op: 'eq', left: b, right: c.undefined() }, then: [{ k: 'assign', target: b, value: missing, span }], span },
    { k: 'declare', binding: fraction.binding, init: { k: 'binary', op: 'rem', left: b, right: c.number(1) }, span },
    { k: 'if', test: { k: 'binary', op: 'eq', left: fraction, right: fraction }, then: [{ k: 'assign', target: b, op: 'sub', value: fraction, span }], span },
    {
      k: 'if',
      test: { k: 'binary', op: 'lt', left: b, right: c.number(0) },
      then: [{ k: 'assign', target: b, op: 'add', value: length, span }, clampLow(b)],
      else: [{
        k: 'if',
        test: { k: 'binary', op: 'ne', left: b, right: b },
        then: [{ k: 'assign', target: b, value: c.number(0), span }],
        else: [clampHigh(b)],
        span,
      }],
      span,
    },
  );
  return b;
}

function lowerSlice(st, ctx) {
  const { span } = ctx;
  const length = hidden(st, ctx, { k: 'length', value: ctx.array });
  const start = sliceBound(st, ctx, ctx.args[0], length, c.number(0));
  const end = ctx.args.length < 2 ? length : sliceBound(st, ctx, ctx.args[1], length, length);
  const result = hidden(st, ctx, { k: 'array', elements: [] });
  ctx.out.push({
    k: 'while',
    test: { k: 'binary', op: 'lt', left: start, right: end },
    body: [
      { k: 'push', array: result, value: { k: 'index', object: ctx.array, index: start }, span },
      { k: 'assign', target: start, op: 'add', value: c.number(1), span },
    ],
    span,
  });
  return result;
}

// Arrays joined into a new one: each argument must be an array.
function lowerConcat(st, ctx) {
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

// A stable insertion sort in place, by the comparator's sign.
function lowerSort(st, ctx) {
  const { span } = ctx;
  const comparator = unwrapTypes(ctx.args[0]);
  if (st.source.slice(comparator.start, comparator.end).includes('localeCompare')) {
    throw new Refusal(comparator, M.sortByString);
  }
  const cb = arrayCallback(st, ctx.args[0], ctx);
  const array = ctx.array;
  const count = hidden(st, ctx, { k: 'length', value: array });
  const i = { k: 'binding', binding: newBinding(st) };
  const j = { k: 'binding', binding: newBinding(st) };
  // The element being placed is the comparator's second argument as it is.
  const held = { k: 'binding', binding: cb.element(1) ?? newBinding(st) };
  const next = { k: 'binary', op: 'add', left: j, right: c.number(1) };
  const { statements, value } = cb.apply([{ k: 'index', object: array, index: j }, held], false);
  // The element compared is the one that moves up, when the comparator keeps it as it is.
  const moved = cb.element(0) !== null && !cb.direct(0) ? { k: 'binding', binding: cb.element(0) }
    : { k: 'index', object: array, index: j };
  ctx.out.push({
    k: 'while',
    init: [{ k: 'declare', binding: i.binding, init: c.number(1), span }],
    test: { k: 'binary', op: 'lt', left: i, right: count },
    body: [
      { k: 'declare', binding: held.binding, init: { k: 'index', object: array, index: i }, span },
      { k: 'declare', binding: j.binding, init: { k: 'binary', op: 'sub', left: i, right: c.number(1) }, span },
      {
        k: 'while',
        test: { k: 'binary', op: 'ge', left: j, right: c.number(0) },
        body: [
          ...statements,
          {
            k: 'if',
            test: { k: 'binary', op: 'gt', left: value, right: c.number(0) },
            then: [
              { k: 'assign', target: { k: 'index', object: array, index: next }, value: moved, span },
              { k: 'assign', target: j, op: 'sub', value: c.number(1), span },
            ],
            else: [{ k: 'break', span }],
            span,
          },
        ],
        span,
      },
      { k: 'assign', target: { k: 'index', object: array, index: next }, value: held, span },
    ],
    update: [{ k: 'assign', target: i, op: 'add', value: c.number(1), span }],
    span,
  });
  return array;
}

// `Math.min(a, ...list)`: each value folded into the running result.
function lowerMathOverSpread(st, node, name, scope, out, span) {
  const ctx = { span, out };
  const result = hidden(st, ctx, c.number(name === 'min' ? Infinity : -Infinity));
  const fold = (value) => ({ k: 'assign', target: result, value: { k: 'builtin', name, args: [result, value], span }, span });
  for (const argument of node.arguments) {
    if (argument.type !== 'SpreadElement') {
      refuseStringArgument(argument, name, scope);
      out.push(fold(lowerExpr(st, argument, scope)));
      continue;
    }
    const list = unwrapTypes(argument.argument);
    const iterable = loopCallKind(list, scope) !== null ? lowerLoopCall(st, list, scope, out) : lowerExpr(st, list, scope);
    const binding = newBinding(st);
    const ir = { k: 'for_each', binding, declare: true, iterable, span, body: [fold({ k: 'binding', binding })] };
    if (list.type === 'ArrayExpression') ir.bound = list.elements.length;
    out.push(ir);
  }
  return result;
}
