// Functions and declarations: parameters, `let`/`const` names declared before
// their block compiles, destructuring patterns taken apart into bindings.

import { lowerExpr } from './expressions.mjs';
import { c } from './ir.mjs';
import { entryKind, kindOf, letKind, patternKinds, UNSEEN } from './kinds.mjs';
import { M } from './messages.mjs';
import { Refusal } from './refusal.mjs';
import { Scope } from './scope.mjs';
import { arrayRest, copyMembers } from './spread.mjs';
import { attempt, newBinding, refuse, spanOf, withCursors } from './state.mjs';
import { lowerStatements } from './statements.mjs';
import { assignsName, constantOf, keyName, patternNames, unwrapTypes } from './syntax.mjs';

// A function definition of the core IR: parameters, then the body. No loop,
// inlined callback or statement around it reaches into its body.
export function lowerFunction(st, node, outer, options = {}) {
  return withCursors(st, { loops: [], inlineReturn: null, hoist: null },
    () => functionDefinition(st, node, outer, options));
}

function functionDefinition(st, node, outer, { name = 'anonymous' } = {}) {
  if (node.generator) throw new Refusal(node, M.generator);
  const scope = new Scope(outer);
  const params = [];
  const prologue = [];
  const given = st.argumentKinds.get(node) ?? [];
  node.params.forEach((param, i) => attempt(st, () => declareParam(st, param, scope, params, prologue, given[i], node.body)));
  let body;
  if (node.body.type === 'BlockStatement') {
    body = [...prologue, ...lowerStatements(st, node.body.body, scope)];
  } else {
    const value = attempt(st, () => lowerExpr(st, node.body, scope));
    body = [...prologue, { k: 'return', value, span: spanOf(st, node.body) }];
  }
  return { name, params, body, span: spanOf(st, node) };
}

// The kinds of the names one declarator binds: its type, else what a
// `const` is given (found from its `init` when asked), else what a `let`
// starts with and is assigned.
function variableKinds(st, declarator, isConst, scope, region) {
  const { id, init } = declarator;
  if (id.type === 'Identifier' && !id.typeAnnotation) {
    if (isConst) return new Map();
    return new Map([[id.name, () => letKind(st, init ?? null, scope, id.name, region)]]);
  }
  const whole = () => (init && (isConst || st.isTs) ? kindOf(st, init, scope) : UNSEEN);
  return patternKinds(st, id, whole, scope);
}

// The kinds of a parameter's names: what its type says, else what the caller
// passes, unless the function gives the name another value.
export function parameterKinds(st, param, given, scope, body) {
  const kinds = patternKinds(st, param, given, scope);
  const target = param.type === 'AssignmentPattern' ? param.left : param;
  for (const name of kinds.keys()) {
    if (body !== null && !(target.type === 'Identifier' && target.typeAnnotation) && assignsName(body, name)) {
      kinds.set(name, () => UNSEEN);
    }
  }
  return kinds;
}

// One parameter into `params`; what computes its default or takes it apart
// into `prologue`. `given`: the kind of what the caller passes, where the
// compiler can see it.
export function declareParam(st, param, scope, params, prologue, given = () => UNSEEN, body = null) {
  if (param.type === 'RestElement') throw new Refusal(param, M.restParam);
  if (param.type === 'TSParameterProperty') throw new Refusal(param, M.classes);
  const kinds = parameterKinds(st, param, given, scope, body);
  let target = param;
  let defaultValue = null;
  if (param.type === 'AssignmentPattern') {
    target = param.left;
    defaultValue = param.right;
  }
  const constant = defaultValue === null ? null : constantOf(defaultValue);
  if (target.type === 'Identifier') {
    const binding = declareName(st, scope, target.name, { isConst: false, seen: kinds.get(target.name) });
    const ir = { binding };
    if (constant !== null) ir.default = constant;
    params.push(ir);
    if (defaultValue !== null && constant === null) {
      // A default that is no constant is computed when the argument is
      // undefined, as JavaScript does.
      prologue.push(lowerParamDefault(st, binding, defaultValue, scope, param));
    }
    return;
  }
  // A destructured parameter: a hidden binding, taken apart first thing.
  const binding = newBinding(st);
  params.push({ binding });
  for (const n of patternNames(target)) declareName(st, scope, n, { isConst: false, seen: kinds.get(n) });
  if (defaultValue !== null) prologue.push(lowerParamDefault(st, binding, defaultValue, scope, param));
  declarePattern(st, target, { k: 'binding', binding }, scope, prologue);
}

function lowerParamDefault(st, binding, value, scope, node) {
  const read = { k: 'binding', binding };
  return {
    k: 'if',
    test: { k: 'binary', op: 'eq', left: read, right: c.undefined() },
    then: [{ k: 'assign', target: read, value: lowerExpr(st, value, scope), span: spanOf(st, value) }],
    span: spanOf(st, node),
  };
}

// `seen`: a function that finds the kind of the value the name holds.
export function declareName(st, scope, name, { isConst, asyncFn = false, seen = undefined }) {
  const binding = newBinding(st);
  scope.names.set(name, { kind: 'var', binding, isConst, asyncFn, seen });
  return binding;
}

// Declares the let, const and function names of a block before any of its
// statements compile, so a closure may name a function declared after it.
// `region`: where the block's `let`s may be assigned.
export function predeclare(st, statements, scope, region = statements) {
  for (const statement of statements) attempt(st, () => {
    // `var` is refused; its names are declared all the same, so that their
    // uses are not refused too.
    if (statement.type === 'VariableDeclaration') {
      for (const declarator of statement.declarations) {
        const init = declarator.init ? unwrapTypes(declarator.init) : null;
        const isConst = statement.kind === 'const';
        const asyncFn = isConst && init !== null && Boolean(init.async) &&
          (init.type === 'ArrowFunctionExpression' || init.type === 'FunctionExpression');
        const kinds = variableKinds(st, declarator, isConst, scope, region);
        for (const name of patternNames(declarator.id)) {
          declareName(st, scope, name, { isConst, asyncFn, seen: kinds.get(name) });
        }
        if (isConst && init !== null && declarator.id.type === 'Identifier') {
          Object.assign(scope.names.get(declarator.id.name), { init, scope });
        }
      }
    } else if (statement.type === 'FunctionDeclaration') {
      declareName(st, scope, statement.id.name, { isConst: false, asyncFn: statement.async });
      Object.assign(scope.names.get(statement.id.name), { fnNode: statement, scope });
    }
  });
}

export function lowerVariableDeclaration(st, node, scope, out) {
  // Read on as a `let`, for refusals of its own.
  if (node.kind === 'var') refuse(st, node, M.varKind);
  for (const declarator of node.declarations) {
    const span = spanOf(st, declarator);
    if (declarator.id.type === 'Identifier') {
      const ir = { k: 'declare', binding: scope.names.get(declarator.id.name).binding, span };
      if (declarator.init) ir.init = lowerExpr(st, declarator.init, scope, declarator.id.name);
      out.push(ir);
      continue;
    }
    const value = declarator.init ? lowerExpr(st, declarator.init, scope) : c.undefined();
    declarePattern(st, declarator.id, value, scope, out, span);
  }
}

// Declares the names of a destructuring pattern from `value`, reading
// `value` once: a temporary holds it unless it is a plain variable.
export function declarePattern(st, pattern, value, scope, out, span = spanOf(st, pattern)) {
  switch (pattern.type) {
    case 'Identifier':
      out.push({ k: 'declare', binding: scope.names.get(pattern.name).binding, init: value, span });
      return;
    case 'AssignmentPattern': {
      const held = hold(st, value, out, span);
      const defaulted = {
        k: 'cond',
        test: { k: 'binary', op: 'eq', left: held, right: c.undefined() },
        then: lowerExpr(st, pattern.right, scope),
        else: held,
      };
      declarePattern(st, pattern.left, defaulted, scope, out, span);
      return;
    }
    case 'ObjectPattern': {
      const held = hold(st, value, out, span);
      const listed = [];
      for (const property of pattern.properties) {
        if (property.type === 'RestElement') {
          declareObjectRest(st, property, held, listed, scope, out);
          continue;
        }
        const key = keyName(property);
        listed.push(key);
        declarePattern(st, property.value, { k: 'member', object: held, key }, scope, out, spanOf(st, property));
      }
      return;
    }
    case 'ArrayPattern': {
      const held = hold(st, value, out, span);
      pattern.elements.forEach((element, i) => {
        if (element === null) return;
        if (element.type === 'RestElement') {
          declarePattern(st, element.argument, arrayRest(held, i, span), scope, out, spanOf(st, element));
          return;
        }
        const item = { k: 'index', object: held, index: c.number(i) };
        declarePattern(st, element, item, scope, out, spanOf(st, element));
      });
      return;
    }
    default:
      throw new Refusal(pattern, M.unsupported('this declaration'));
  }
}

// `...others` of an object pattern: a new object of the members but those
// the pattern names before it, which only an object whose names the
// compiler can see has.
function declareObjectRest(st, rest, held, listed, scope, out) {
  const span = spanOf(st, rest);
  if (rest.argument.type !== 'Identifier') throw new Refusal(rest.argument, M.unsupported('this declaration'));
  const entry = scope.names.get(rest.argument.name);
  const others = hold(st, { k: 'object', members: [] }, out, span);
  copyMembers(st, others, held, entryKind(st, entry), [...listed], rest, out, span);
  out.push({ k: 'declare', binding: entry.binding, init: others, span });
}

// A plain variable read as it is; anything else evaluated once into a
// hidden binding.
export function hold(st, value, out, span) {
  if (value.k === 'binding') return value;
  const binding = newBinding(st);
  out.push({ k: 'declare', binding, init: value, span });
  return { k: 'binding', binding };
}
