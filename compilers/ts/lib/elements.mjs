// The loop over an array's elements that an array method lowers to, and the
// method's callback, inlined into that loop when it is a function literal.

import { declareName, declarePattern, hold, parameterKinds } from './declarations.mjs';
import { lowerExpr } from './expressions.mjs';
import { hoisting } from './hoist.mjs';
import { c, CONSTANT_KINDS } from './ir.mjs';
import { callbackKinds, kindOf, UNSEEN } from './kinds.mjs';
import { M } from './messages.mjs';
import { Refusal } from './refusal.mjs';
import { Scope } from './scope.mjs';
import { hiddenLabel, newBinding, spanOf, withCursors } from './state.mjs';
import { lowerExpressionStatement, lowerStatements } from './statements.mjs';
import { assignsName, changesState, countName, patternNames, unwrapTypes } from './syntax.mjs';

// The element of a loop read where it lives, without a variable.
export const DIRECT = Symbol('direct');

// A hidden variable declared in `ctx.out`, read where the value is needed.
export function hidden(st, ctx, init) {
  const binding = newBinding(st);
  ctx.out.push({ k: 'declare', binding, init, span: ctx.span });
  return { k: 'binding', binding };
}

// A value read several times: constants and variables as they are,
// anything else once into a hidden variable.
export function once(st, ctx, ir) {
  return CONSTANT_KINDS.has(ir.k) ? ir : hold(st, ir, ctx.out, ctx.span);
}

// A loop over the elements of `ctx.array` in `ctx.out`, from `from` to
// the length it had at the start (as JavaScript's array methods walk it).
// `body(element, index)` gives its statements. `element` names the
// variable that holds each element, when a callback's parameter can be it.
export function eachElement(st, ctx, { from = 0, element = null }, body) {
  const { span } = ctx;
  const index = { k: 'binding', binding: newBinding(st) };
  const count = { k: 'binding', binding: newBinding(st) };
  const item = { k: 'index', object: ctx.array, index };
  const inner = [];
  if (element === DIRECT) {
    inner.push(...body(item, index));
  } else {
    const binding = element ?? newBinding(st);
    inner.push({ k: 'declare', binding, init: item, span }, ...body({ k: 'binding', binding }, index));
  }
  ctx.out.push({
    k: 'while',
    init: [
      { k: 'declare', binding: index.binding, init: c.number(from), span },
      { k: 'declare', binding: count.binding, init: { k: 'length', value: ctx.array }, span },
    ],
    test: { k: 'binary', op: 'lt', left: index, right: count },
    body: inner,
    update: [{ k: 'assign', target: index, op: 'add', value: c.number(1), span }],
    span,
  });
}

// The callback argument of an array method: { direct(i), element(i),
// apply(args, asStatement) }. A function literal is compiled into the loop
// itself; any other function is called once per element.
export function arrayCallback(st, node, ctx) {
  const fn = unwrapTypes(node);
  if (fn.type === 'ArrowFunctionExpression' || fn.type === 'FunctionExpression') {
    if (fn.async) throw new Refusal(fn, M.asyncCallback(ctx.name));
    if (fn.generator) throw new Refusal(fn, M.generator);
    return inlineCallback(st, fn, ctx);
  }
  let call;
  const entry = fn.type === 'Identifier' ? ctx.scope.lookup(fn.name) : null;
  if (entry?.kind === 'fn') {
    if (entry.async) throw new Refusal(fn, M.asyncCallback(ctx.name));
    call = (args) => ({ k: 'call', function: entry.id, args });
  } else {
    const callee = hold(st, lowerExpr(st, node, ctx.scope), ctx.out, ctx.span);
    call = (args) => ({ k: 'call_value', callee, args });
  }
  return {
    direct: () => false,
    element: () => null,
    apply: (args, asStatement) => {
      const value = { ...call(args), span: ctx.span };
      return asStatement ? { statements: [{ k: 'expr', value, span: ctx.span }], value: null }
        : { statements: [], value };
    },
  };
}

// The callback argument of an array method as a closure value that a list
// helper of the back end calls: a function literal stays one, so that the
// back end can see it and bring it into the entry.
export function closureArgument(st, node, ctx) {
  const fn = unwrapTypes(node);
  if (fn.type === 'ArrowFunctionExpression' || fn.type === 'FunctionExpression') {
    if (fn.async) throw new Refusal(fn, M.asyncCallback(ctx.name));
    if (fn.generator) throw new Refusal(fn, M.generator);
    st.argumentKinds.set(fn, givenKinds(st, ctx));
  }
  const entry = fn.type === 'Identifier' ? ctx.scope.lookup(fn.name) : null;
  if (entry?.kind === 'fn' && entry.async) throw new Refusal(fn, M.asyncCallback(ctx.name));
  return lowerExpr(st, node, ctx.scope);
}

// What the callback of the method `ctx.name` receives, from what the
// compiler can see of the array it is called on.
function givenKinds(st, ctx) {
  const receiver = unwrapTypes(unwrapTypes(ctx.node.callee).object);
  const callback = ctx.row.callback;
  const initial = callback === 'accumulator' && ctx.args.length === 2 ? () => kindOf(st, ctx.args[1], ctx.scope) : null;
  return callbackKinds(st, callback, () => kindOf(st, receiver, ctx.scope), initial);
}

// A function literal whose parameters are declared from the loop's values
// and whose body runs in the loop: its value is the expression it returns.
function inlineCallback(st, fn, ctx) {
  const inner = new Scope(ctx.scope);
  const given = givenKinds(st, ctx);
  const kinds = new Map();
  fn.params.forEach((param, i) => {
    for (const [name, seen] of parameterKinds(st, param, given[i] ?? (() => UNSEEN), ctx.scope, fn.body)) kinds.set(name, seen);
  });
  const plain = fn.params.map((param) => {
    if (param.type === 'RestElement') throw new Refusal(param, M.restParam);
    if (param.type === 'Identifier') return declareName(st, inner, param.name, { isConst: false, seen: kinds.get(param.name) });
    for (const name of patternNames(param)) declareName(st, inner, name, { isConst: false, seen: kinds.get(name) });
    return null;
  });
  const { span } = ctx;
  // A parameter read once by a one-expression body that changes nothing
  // is read where the value lives, without a variable of its own.
  const direct = fn.params.map((param) => param.type === 'Identifier' && fn.body.type !== 'BlockStatement' &&
    !changesState(fn.body) && countName(fn.body, param.name) === 1);
  return {
    direct: (i) => direct[i] === true,
    // A parameter the body never assigns can be the loop's own variable.
    element: (i) => (plain[i] !== undefined && plain[i] !== null &&
      !assignsName(fn.body, fn.params[i].name) ? plain[i] : null),
    apply: (args, asStatement) => {
      const statements = [];
      fn.params.forEach((param, i) => {
        const value = args[i] ?? c.undefined();
        if (direct[i]) inner.names.set(param.name, { kind: 'expr', value, seen: kinds.get(param.name) });
        else if (plain[i] === null) declarePattern(st, param, value, inner, statements, spanOf(st, param));
        else if (value.k !== 'binding' || value.binding !== plain[i]) {
          statements.push({ k: 'declare', binding: plain[i], init: value, span: spanOf(st, param) });
        }
      });
      return { statements, value: inlineBody(st, fn.body, inner, statements, { asStatement, span }) };
    },
  };
}

// The callback's body compiled into `statements`: the expression of its
// value, or null when the call stands as a statement.
function inlineBody(st, body, inner, statements, { asStatement, span }) {
  if (body.type !== 'BlockStatement') {
    if (!asStatement) return hoisting(st, statements, () => lowerExpr(st, body, inner));
    hoisting(st, statements, () => lowerExpressionStatement(st, body, inner, statements, spanOf(st, body)));
    return null;
  }
  const only = body.body.length === 1 ? body.body[0] : null;
  if (only !== null && only.type === 'ReturnStatement' && only.argument !== null) {
    return hoisting(st, statements, () => lowerExpr(st, only.argument, inner));
  }
  return inlineStatements(st, body.body, inner, statements, span);
}

// A body of statements runs inside a loop that runs once: its `return`
// sets the result and leaves that loop.
function inlineStatements(st, list, inner, statements, span) {
  const result = newBinding(st);
  const label = hiddenLabel(st);
  statements.push({ k: 'declare', binding: result, span });
  const inlineReturn = {
    returns: (node, scope, out, at) => {
      const value = node.argument ? lowerExpr(st, node.argument, scope) : c.undefined();
      out.push({ k: 'assign', target: { k: 'binding', binding: result }, value, span: at });
      out.push({ k: 'break', label, span: at });
    },
  };
  withCursors(st, { inlineReturn, loops: [] }, () => {
    const compiled = lowerStatements(st, list, new Scope(inner));
    statements.push({ k: 'while', label, body: [...compiled, { k: 'break', label, span }], span });
  });
  return { k: 'binding', binding: result };
}

// One callback per element, with (element, index, array) or, for
// `reduce`, (accumulator, element, index, array).
export function withCallback(st, ctx, each, { first = [], from = 0, asStatement = false } = {}) {
  const cb = arrayCallback(st, ctx.args[0], ctx);
  const at = first.length;
  eachElement(st, ctx, { from, element: cb.direct(at) ? DIRECT : cb.element(at) }, (x, i) => {
    const { statements, value } = cb.apply([...first, x, i, ctx.array], asStatement);
    return [...statements, ...each(x, i, value)];
  });
}

// As `withCallback`, where the loop hands back the element itself: the
// callback's parameter is a copy, which the callback may change.
export function withElementCallback(st, ctx, each) {
  const cb = arrayCallback(st, ctx.args[0], ctx);
  eachElement(st, ctx, {}, (x, i) => {
    const { statements, value } = cb.apply([x, i, ctx.array], false);
    return [...statements, ...each(x, i, value)];
  });
}
