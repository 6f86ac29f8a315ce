// Errors. The engine keeps an error as its message: `throw new XError(m)`
// throws the message, which is what an execution that fails shows. Error
// classes are declared at the top level; a `catch` reads `e.message` or
// tests `e instanceof XError` only where the compiler can show, from what
// its `try` may throw, what node would give.

import { declareParam } from './declarations.mjs';
import { lowerExpr } from './expressions.mjs';
import { c } from './ir.mjs';
import { readTwice } from './keys.mjs';
import { M } from './messages.mjs';
import { Refusal } from './refusal.mjs';
import { kindOf } from './kinds.mjs';
import { Scope } from './scope.mjs';
import { attempt, spanOf, withCursors } from './state.mjs';
import { unwrapTypes } from './syntax.mjs';
import { BUILTIN_ERRORS, caughtPlaces, describePlace, errorClassIn, scopeEnv } from './throws.mjs';

// `class XError extends Error { constructor(m) { super(m); this.name = 'XError'; } }`
// at the top level. A constructor that passes its parameters on as they are
// makes the message its parent makes; any other is a hidden function that
// returns the message. Returns the functions to compile.
export function declareErrorClass(st, node, module) {
  if (node.superClass === null) throw new Refusal(node, M.classes);
  const parent = errorClassIn(node.superClass, (name) => module.lookup(name));
  if (parent === null) {
    throw new Refusal(node.superClass, M.errorClassBase(st.source.slice(node.superClass.start, node.superClass.end)));
  }
  let ctor = null;
  for (const member of node.body.body) {
    if (member.type === 'ClassMethod' && member.kind === 'constructor') ctor = checkConstructor(member);
    else if (!namesTheClass(member)) throw new Refusal(member, M.errorClassMember);
  }
  const name = node.id.name;
  const entry = { kind: 'errorClass', name, parent, fn: null, ctor, scope: module };
  module.names.set(name, entry);
  if (ctor === null || passesOn(ctor)) return [];
  entry.fn = st.nextFunction++;
  return [{ node: ctor, id: entry.fn, name, isEntry: false, lower: () => lowerMessageFunction(st, entry, module) }];
}

// `name = 'XError'`: what `e.name` would say, which nothing here reads.
function namesTheClass(member) {
  return member.type === 'ClassProperty' && !member.static && !member.computed &&
    member.key.type === 'Identifier' && member.key.name === 'name' && member.value?.type === 'StringLiteral';
}

// A constructor calls `super(…)` first and may then set `this.name`.
function checkConstructor(ctor) {
  for (const param of ctor.params) {
    if (param.type === 'TSParameterProperty') throw new Refusal(param, M.errorClassMember);
  }
  const [first, ...rest] = ctor.body.body;
  const call = first?.type === 'ExpressionStatement' ? first.expression : null;
  if (call === null || call.type !== 'CallExpression' || call.callee.type !== 'Super') {
    throw new Refusal(first ?? ctor, M.errorClassMember);
  }
  for (const argument of call.arguments) {
    if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spreadCall);
  }
  for (const statement of rest) {
    const set = statement.type === 'ExpressionStatement' ? statement.expression : null;
    const ok = set?.type === 'AssignmentExpression' && set.operator === '=' &&
      set.left.type === 'MemberExpression' && set.left.object.type === 'ThisExpression' &&
      !set.left.computed && set.left.property.name === 'name' && set.right.type === 'StringLiteral';
    if (!ok) throw new Refusal(statement, M.errorClassMember);
  }
  return ctor;
}

function superArguments(ctor) {
  return ctor.body.body[0].expression.arguments;
}

// `constructor(m) { super(m); }`: the parameters passed on as they are.
function passesOn(ctor) {
  const args = superArguments(ctor);
  return args.length === ctor.params.length && ctor.params.every((param, i) =>
    param.type === 'Identifier' && unwrapTypes(args[i]).type === 'Identifier' && unwrapTypes(args[i]).name === param.name);
}

// The hidden function of a constructor: its parameters, then the message.
function lowerMessageFunction(st, entry, module) {
  const { ctor } = entry;
  return withCursors(st, { loops: [], inlineReturn: null, hoist: null }, () => {
    const scope = new Scope(module);
    const params = [];
    const prologue = [];
    for (const param of ctor.params) attempt(st, () => declareParam(st, param, scope, params, prologue));
    const call = ctor.body.body[0].expression;
    const value = messageOf(st, entry.parent, call, superArguments(ctor), scope);
    const span = spanOf(st, ctor);
    return { name: entry.name, params, body: [...prologue, { k: 'return', value, span: spanOf(st, call) }], span };
  });
}

// The message `new cls(…args)` makes.
function messageOf(st, cls, at, args, scope) {
  const values = args.map((argument) => {
    if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spreadCall);
    return lowerExpr(st, argument, scope);
  });
  return messageFrom(st, cls, at, args, values, scope);
}

function messageFrom(st, cls, at, args, values, scope) {
  if (cls.fn !== null && !cls.builtin) return { k: 'call', function: cls.fn, args: values };
  if (!cls.builtin) return messageFrom(st, cls.parent, at, args, values, scope);
  if (values.length > 1) throw new Refusal(at, M.arity(`new ${cls.name}`, 'one message'));
  if (values.length === 0 || values[0].k === 'undefined') return c.string('');
  if (kindOf(st, args[0], scope).t === 'string') return values[0];
  return messageText(st, values[0], spanOf(st, at));
}

// An error's message is its argument made text; none when it is undefined.
function messageText(st, value, span) {
  return readTwice(st, value, span, 'message', (read) => ({
    k: 'cond',
    test: { k: 'binary', op: 'eq', left: read, right: c.undefined() },
    then: c.string(''),
    else: { k: 'binary', op: 'add', left: c.string(''), right: read },
  }));
}

// `throw new XError(…)` throws the message; `throw e` rethrows what a
// `catch` received, whatever it is.
export function lowerThrow(st, node, scope, span) {
  const value = unwrapTypes(node.argument);
  if (value.type === 'NewExpression') {
    const cls = errorClassIn(value.callee, (name) => scope.lookup(name));
    if (cls !== null) return { k: 'throw', value: { ...messageOf(st, cls, value, value.arguments, scope), span: spanOf(st, value) }, span };
  }
  if (value.type === 'Identifier' && scope.lookup(value.name)?.caught) {
    return { k: 'throw', value: { k: 'binding', binding: scope.lookup(value.name).binding, span: spanOf(st, value) }, span };
  }
  return { k: 'throw', value: lowerExpr(st, node.argument, scope), span };
}

// The parameter of a `catch`: what its `try` may throw is found when the
// `catch` first asks.
export function noteCaught(entry, block, scope) {
  entry.caught = { block, env: scopeEnv(scope) };
}

// A caught value read as it is: refused where it may be an error object,
// which node would show otherwise (`${e}` is "Error: …").
export function checkCaughtUse(st, node, entry) {
  const refusal = caughtErrorRefusal(st, entry.caught, node.name);
  if (refusal !== null) throw new Refusal(node, refusal);
}

// `catch ({ message })`: refused where an error object may arrive.
export function checkCaughtPattern(st, pattern, caught) {
  const refusal = caughtErrorRefusal(st, caught, null);
  if (refusal !== null) throw new Refusal(pattern, refusal);
}

// Why a caught value cannot be read as it is, or null when it can: where
// values that are no error may arrive too, `e.message` is no way out either.
function caughtErrorRefusal(st, caught, name) {
  const places = caughtPlaces(st, caught);
  const error = places.find((place) => place.kind === 'error');
  if (error === undefined) return null;
  const value = places.find((place) => place.kind === 'value');
  const errorLine = error.node.loc.start.line;
  if (value !== undefined) return M.caughtMixed(name, errorLine, value.node.loc.start.line);
  return name === null ? M.caughtErrorPattern(errorLine) : M.caughtError(name, errorLine);
}

// `e.message` of a caught error is the value itself, where every value
// thrown into its `try` is an error.
export function lowerCaughtMessage(st, node, object, entry) {
  const value = caughtPlaces(st, entry.caught).find((place) => place.kind === 'value');
  if (value !== undefined) throw new Refusal(node, M.messageOfValue(object.name, value.node.loc.start.line));
  return { k: 'binding', binding: entry.binding };
}

// The caught entry `node` names, or null.
export function caughtEntry(node, scope) {
  node = unwrapTypes(node);
  if (node.type !== 'Identifier') return null;
  const entry = scope.lookup(node.name);
  return entry?.caught ? entry : null;
}

// `e instanceof XError`, decided from what the `try` may throw: true when
// it holds for everything, false when for nothing.
export function lowerInstanceof(st, node, scope) {
  const entry = caughtEntry(node.left, scope);
  if (entry === null) throw new Refusal(node, M.instanceofOther);
  const cls = errorClassIn(node.right, (name) => scope.lookup(name));
  if (cls === null) throw new Refusal(node.right, M.instanceofOther);
  const text = st.source.slice(node.start, node.end);
  let answer = null;
  for (const place of caughtPlaces(st, entry.caught)) {
    const holds = placeIs(place, cls);
    if (holds === null || (answer !== null && holds !== answer)) {
      throw new Refusal(node, M.instanceofUndecided(text, describePlace(place)));
    }
    answer = holds;
  }
  return c.bool(answer === true);
}

// Whether what `place` throws is a `cls`; null when the compiler cannot
// say (an error of the engine is an `Error`, of which subclass it does not say).
function placeIs(place, cls) {
  if (place.kind === 'value') return false;
  if (place.kind === 'engine') return cls === BUILTIN_ERRORS.get('Error') ? true : cls.builtin ? null : false;
  for (let at = place.cls; at !== null; at = at.parent) if (at === cls) return true;
  return false;
}

// A test that `instanceof` decides (`e instanceof X`, `!(e instanceof X)`):
// its value, so that only the branch that runs compiles; null otherwise.
export function decidedTest(st, node, scope) {
  node = unwrapTypes(node);
  if (node.type === 'UnaryExpression' && node.operator === '!') {
    const inner = decidedTest(st, node.argument, scope);
    return inner === null ? null : !inner;
  }
  if (node.type === 'BinaryExpression' && node.operator === 'instanceof') return lowerInstanceof(st, node, scope).v;
  return null;
}
