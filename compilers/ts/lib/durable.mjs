// Durable operations: effects, sleeps, events, invokes and the groups of
// `Promise.all` and `Promise.race`, with the effect callbacks they carry.

import { createHash } from 'node:crypto';

import { analyzeCallback } from './callback.mjs';
import { lowerExpr } from './expressions.mjs';
import { c } from './ir.mjs';
import { M } from './messages.mjs';
import { Refusal } from './refusal.mjs';
import { spanOf } from './state.mjs';
import { constantOf, unwrapTypes } from './syntax.mjs';

export const DURABLE = new Set(['effect', 'sleep', 'sleepUntil', 'waitForEvent', 'invoke']);

// `Promise.all([…])` or `Promise.race([…])`, awaited: the group its row
// names (builtins.mjs).
export function lowerPromiseGroup(st, node, row, scope, awaited) {
  if (!awaited) throw new Refusal(node, M.mustAwait(row.spelled));
  return lowerGroup(st, node, row.group, row.spelled, scope);
}

// `Promise.all([…])` or `Promise.race([…])` (`kind` all or any): durable
// calls written un-awaited, run at once.
function lowerGroup(st, node, kind, shown, scope) {
  const list = node.arguments.length === 1 ? unwrapTypes(node.arguments[0]) : null;
  if (list === null || list.type !== 'ArrayExpression') {
    throw new Refusal(node, M.groupArgument(shown));
  }
  const ops = list.elements.map((element) => {
    if (element === null) throw new Refusal(list, M.hole);
    const op = unwrapTypes(element);
    if (op.type === 'AwaitExpression') throw new Refusal(op, M.groupAwait(shown));
    const durable = op.type === 'CallExpression' ? durableCallee(op, scope) : null;
    if (durable === null) throw new Refusal(op, M.groupElement(shown));
    const ir = lowerDurable(st, op, durable.name, durable.shown, scope);
    ir.span = spanOf(st, op);
    return ir;
  });
  return { k: kind, ops };
}

// The durable operation a call names, or null.
function durableCallee(call, scope) {
  const callee = unwrapTypes(call.callee);
  if (callee.type === 'Identifier') {
    const entry = scope.lookup(callee.name);
    if (entry !== null && entry.kind === 'sdk' && DURABLE.has(entry.name)) {
      return { name: entry.name, shown: callee.name };
    }
  }
  if (callee.type === 'MemberExpression' && !callee.computed &&
      callee.object.type === 'Identifier' && callee.property.type === 'Identifier') {
    const entry = scope.lookup(callee.object.name);
    if (entry !== null && entry.kind === 'sdkns' && DURABLE.has(callee.property.name)) {
      return { name: callee.property.name, shown: `${callee.object.name}.${callee.property.name}` };
    }
  }
  return null;
}

// One durable call, its arguments checked against what the operation takes.
export function lowerDurable(st, node, name, shown, scope) {
  const args = node.arguments;
  for (const argument of args) {
    if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spreadCall);
  }
  const expect = (ok, what) => {
    if (!ok) throw new Refusal(node, M.arity(shown, what));
  };
  switch (name) {
    case 'effect':
      expect(args.length === 2 || args.length === 3, 'a key, a callback and an optional input');
      return lowerEffect(st, node, scope);
    case 'sleep':
      expect(args.length === 1, 'one argument: the duration in milliseconds');
      return { k: 'sleep', until: lowerExpr(st, args[0], scope) };
    case 'sleepUntil':
      expect(args.length === 1, 'one argument: the time in milliseconds since 1970');
      return { k: 'sleep', until: lowerExpr(st, args[0], scope) };
    case 'waitForEvent':
      expect(args.length === 1, 'one argument: the event name');
      return { k: 'wait', event: lowerExpr(st, args[0], scope) };
    default:
      expect(args.length >= 1, 'the program name, then its arguments');
      return {
        k: 'invoke',
        program: lowerExpr(st, args[0], scope),
        args: args.slice(1).map((argument) => lowerExpr(st, argument, scope)),
      };
  }
}

function lowerEffect(st, node, scope) {
  const [keyNode, callbackNode, inputNode] = node.arguments;
  const key = constantOf(keyNode);
  if (key === null || key.k !== 'string') throw new Refusal(keyNode, M.effectKey);
  const callback = unwrapTypes(callbackNode);
  if (callback.type !== 'ArrowFunctionExpression' && callback.type !== 'FunctionExpression') {
    throw new Refusal(callbackNode, M.effectCallback);
  }
  if (callback.generator) throw new Refusal(callback, M.generator);
  if (callback.params.length > 1) throw new Refusal(callback.params[1], M.effectParams);
  const analysed = analyzeCallback(callback, st.source);
  for (const identifier of analysed.free) {
    if (scope.lookup(identifier.name) !== null) {
      throw new Refusal(identifier, M.effectCapture(identifier.name));
    }
  }
  addEffect(st, key.v, analysed.source, callback);
  const ir = { k: 'effect', key: c.string(key.v) };
  if (inputNode !== undefined) ir.input = lowerExpr(st, inputNode, scope);
  return ir;
}

// One callback per key: the runtime finds an effect by its key alone.
function addEffect(st, key, source, node) {
  const known = st.effectsByKey.get(key);
  if (known !== undefined) {
    if (known.source !== source) throw new Refusal(node, M.effectTwice(key, known.line));
    return;
  }
  const id = createHash('sha256')
    .update(`${st.programId}\u0000${key}\u0000${source}`)
    .digest('hex');
  st.effectsByKey.set(key, { source, line: node.loc.start.line });
  st.effects.push({ key, id, source });
}
