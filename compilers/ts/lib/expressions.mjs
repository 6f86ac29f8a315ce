// Expressions: operators, literals, names, members and calls, `Math` and
// `toFixed`.

import { checkArity, GLOBALS, METHODS, VALUES } from './builtins.mjs';
import { loopCallKind } from './collections.mjs';
import { lowerFunction } from './declarations.mjs';
import { DURABLE, lowerDurable } from './durable.mjs';
import {
  caughtEntry, checkCaughtUse, decidedTest, lowerCaughtMessage, lowerInstanceof,
} from './errors.mjs';
import { impure, inBranch, noteRead, placeLoopCall } from './hoist.mjs';
import { c } from './ir.mjs';
import { lowerKeyRead } from './keys.mjs';
import { kindOf, mayBe } from './kinds.mjs';
import { checkNumber, lowerLength, textOperand } from './operands.mjs';
import { lowerOptionalChain } from './optional.mjs';
import { HINTS, M } from './messages.mjs';
import { Refusal } from './refusal.mjs';
import { knownKeys } from './scope.mjs';
import { attempt, nested, refuse, spanOf } from './state.mjs';
import { constantOf, keyName, unwrapTypes } from './syntax.mjs';
import { BUILTIN_ERRORS } from './throws.mjs';

const BINARY = {
  '+': 'add', '-': 'sub', '*': 'mul', '/': 'div', '%': 'rem', '**': 'pow',
  '===': 'eq', '!==': 'ne', '<': 'lt', '<=': 'le', '>': 'gt', '>=': 'ge',
};
const LOGICAL = { '&&': 'and', '||': 'or', '??': 'nullish' };

// An expression of the core IR. `name` names a function literal after the
// variable it initialises. A refused expression is noted and stands as
// undefined, so that the rest of its statement is read for refusals too.
export function lowerExpr(st, node, scope, name) {
  node = unwrapTypes(node);
  const span = spanOf(st, node);
  const ir = attempt(st, () => nested(st, node, () => lowerExprNode(st, node, scope, name))) ?? c.undefined();
  ir.span = span;
  return ir;
}

function lowerExprNode(st, node, scope, name) {
  switch (node.type) {
    case 'NumericLiteral':
    case 'StringLiteral':
    case 'BooleanLiteral':
    case 'NullLiteral':
      return constantOf(node);
    case 'TemplateLiteral':
      return lowerTemplate(st, node, scope);
    case 'Identifier':
      noteRead(st);
      return lowerIdentifier(st, node, scope);
    case 'UnaryExpression':
      return lowerUnary(st, node, scope);
    case 'BinaryExpression':
      return lowerBinary(st, node, scope);
    case 'LogicalExpression':
      return lowerLogical(st, node, scope);
    case 'ConditionalExpression':
      return lowerConditional(st, node, scope);
    case 'ObjectExpression':
    case 'ArrayExpression':
      if (loopCallKind(st, node, scope) !== null) return impure(st, placeLoopCall(st, node, scope));
      return node.type === 'ObjectExpression' ? lowerObject(st, node, scope) : lowerArray(st, node, scope);
    case 'MemberExpression':
      return lowerMember(st, node, scope);
    case 'CallExpression':
      return impure(st, lowerCall(st, node, scope, false));
    case 'AwaitExpression':
      return lowerAwait(st, node, scope);
    case 'ArrowFunctionExpression':
    case 'FunctionExpression':
      return { k: 'function', function: lowerFunction(st, node, scope, { name: name ?? node.id?.name }) };
    case 'AssignmentExpression':
    case 'UpdateExpression':
      throw new Refusal(node, M.statementOnly);
    case 'SequenceExpression':
      throw new Refusal(node, M.sequence);
    case 'OptionalMemberExpression':
    case 'OptionalCallExpression':
      return lowerOptionalChain(st, node, scope);
    case 'ThisExpression':
      throw new Refusal(node, M.thisValue);
    case 'NewExpression':
      throw refuseNew(node, scope);
    case 'ClassExpression':
      throw new Refusal(node, M.classes);
    case 'RegExpLiteral':
      throw new Refusal(node, M.regex);
    case 'BigIntLiteral':
      throw new Refusal(node, M.bigint);
    case 'TaggedTemplateExpression':
      throw new Refusal(node, M.taggedTemplate);
    default:
      throw new Refusal(node, M.unsupported('this expression'));
  }
}

function lowerBinary(st, node, scope) {
  const op = BINARY[node.operator];
  if (node.operator === 'instanceof') return lowerInstanceof(st, node, scope);
  if (op === undefined) {
    if (node.operator === '==' || node.operator === '!=') {
      throw new Refusal(node, M.looseEquality(node.operator));
    }
    throw new Refusal(node, M.operator(node.operator));
  }
  const left = lowerExpr(st, node.left, scope);
  const right = lowerExpr(st, node.right, scope);
  if (op === 'add') {
    return { k: 'binary', op, left: textOperand(st, node.left, left, scope), right: textOperand(st, node.right, right, scope) };
  }
  if (op !== 'eq' && op !== 'ne') {
    checkNumber(st, node.operator, node.left, scope);
    checkNumber(st, node.operator, node.right, scope);
  }
  return { k: 'binary', op, left, right };
}

function lowerLogical(st, node, scope) {
  return {
    k: 'logical',
    op: LOGICAL[node.operator],
    left: lowerExpr(st, node.left, scope),
    right: inBranch(st, () => lowerExpr(st, node.right, scope)),
  };
}

function lowerConditional(st, node, scope) {
  const decided = decidedTest(st, node.test, scope);
  if (decided !== null) return lowerExpr(st, decided ? node.consequent : node.alternate, scope);
  return {
    k: 'cond',
    test: lowerExpr(st, node.test, scope),
    then: inBranch(st, () => lowerExpr(st, node.consequent, scope)),
    else: inBranch(st, () => lowerExpr(st, node.alternate, scope)),
  };
}

function lowerArray(st, node, scope) {
  return {
    k: 'array',
    elements: node.elements.map((element) => {
      if (element === null) throw new Refusal(node, M.hole);
      return lowerExpr(st, element, scope);
    }),
  };
}

function lowerAwait(st, node, scope) {
  const argument = unwrapTypes(node.argument);
  if (argument.type !== 'CallExpression') throw new Refusal(node, M.awaitTarget);
  return impure(st, lowerCall(st, argument, scope, true));
}

// `new` has no counterpart; the refusal names what to write for the
// objects people reach for with it.
function refuseNew(node, scope) {
  const made = unwrapTypes(node.callee);
  const global = made.type === 'Identifier' && scope.lookup(made.name) === null ? made.name : null;
  const refusal = global === null ? undefined : GLOBALS.get(global)?.newRefusal;
  if (refusal !== undefined) return new Refusal(node, refusal);
  if (global !== null && BUILTIN_ERRORS.has(global)) return new Refusal(node, M.newError(global));
  if (made.type === 'Identifier' && scope.lookup(made.name)?.kind === 'errorClass') {
    return new Refusal(node, M.newError(made.name));
  }
  return new Refusal(node, M.newExpression);
}

// `a${x}b` is "a" + x + "b": the leading text, empty or not, makes every
// `+` a string concatenation.
function lowerTemplate(st, node, scope) {
  let ir = c.string(node.quasis[0].value.cooked);
  node.expressions.forEach((expression, i) => {
    const value = textOperand(st, expression, lowerExpr(st, expression, scope), scope);
    ir = { k: 'binary', op: 'add', left: ir, right: value, span: spanOf(st, expression) };
    const text = node.quasis[i + 1].value.cooked;
    if (text !== '') ir = { k: 'binary', op: 'add', left: ir, right: c.string(text) };
  });
  return ir;
}

function lowerIdentifier(st, node, scope) {
  const entry = scope.lookup(node.name);
  if (entry === null) return lowerGlobalName(node);
  switch (entry.kind) {
    case 'var':
      if (entry.caught) checkCaughtUse(st, node, entry);
      return { k: 'binding', binding: entry.binding };
    case 'errorClass':
      throw new Refusal(node, M.errorClassValue(node.name));
    case 'fn':
      return { k: 'function_ref', function: entry.id };
    case 'const':
    case 'expr':
      return { ...entry.value };
    case 'sdkns':
      throw new Refusal(node, M.sdkNamespace(node.name));
    default:
      if (DURABLE.has(entry.name)) throw new Refusal(node, M.sdkValue(node.name));
      throw new Refusal(node, M.sdkUnknown(entry.name));
  }
}

// A name the program does not declare: a global value, else refused.
function lowerGlobalName(node) {
  const value = VALUES.get(node.name);
  if (value?.value !== undefined) return value.value();
  if (value !== undefined) throw new Refusal(node, value.refusal);
  if (GLOBALS.has(node.name)) throw new Refusal(node, M.builtin(node.name));
  throw new Refusal(node, M.notDefined(node.name));
}

function lowerUnary(st, node, scope) {
  switch (node.operator) {
    case '-': {
      const constant = constantOf(node);
      if (constant !== null) return constant;
      const operand = lowerExpr(st, node.argument, scope);
      checkNumber(st, '-', node.argument, scope);
      return { k: 'unary', op: 'neg', operand };
    }
    case '!':
      return { k: 'unary', op: 'not', operand: lowerExpr(st, node.argument, scope) };
    case 'typeof':
      throw new Refusal(node, M.typeofOperator);
    default:
      throw new Refusal(node, M.operator(node.operator));
  }
}

function lowerObject(st, node, scope) {
  return { k: 'object', members: node.properties.map((property) => lowerProperty(st, property, scope)) };
}

// One member of an object literal, not a spread: { key, value }.
export function lowerProperty(st, property, scope) {
  if (property.type === 'ObjectMethod') {
    if (property.kind !== 'method') throw new Refusal(property, M.accessor);
    const key = keyName(property);
    return { key, value: { k: 'function', function: lowerFunction(st, property, scope, { name: key }), span: spanOf(st, property) } };
  }
  const key = keyName(property);
  return { key, value: lowerExpr(st, property.value, scope, key) };
}

function lowerMember(st, node, scope) {
  if (node.property.type === 'PrivateName') throw new Refusal(node.property, M.classes);
  const caught = !node.computed && node.property.name === 'message' ? caughtEntry(node.object, scope) : null;
  if (caught !== null) return lowerCaughtMessage(st, node, unwrapTypes(node.object), caught);
  const object = lowerExpr(st, node.object, scope);
  if (!node.computed) {
    const key = node.property.name;
    if (key === 'length') return lowerLength(st, node, object, scope);
    return { k: 'member', object, key };
  }
  const property = unwrapTypes(node.property);
  const keys = knownKeys(property, scope);
  if (keys !== null && keys.length === 1) return { k: 'member', object, key: keys[0] };
  // Compiled before it is judged: the judging recurses as deep as the key.
  const index = lowerExpr(st, property, scope);
  return lowerKeyRead(st, node, object, index, scope);
}

function lowerArgs(st, call, scope) {
  return call.arguments.map((argument) => {
    if (argument.type === 'SpreadElement') refuse(st, argument, M.spreadCall);
    return lowerExpr(st, argument.type === 'SpreadElement' ? argument.argument : argument, scope);
  });
}

function lowerCall(st, node, scope, awaited) {
  const callee = unwrapTypes(node.callee);
  if (callee.type === 'Identifier') {
    const entry = scope.lookup(callee.name);
    if (entry !== null && entry.kind === 'sdk' && DURABLE.has(entry.name)) {
      if (!awaited) throw new Refusal(node, M.mustAwait(callee.name));
      return lowerDurable(st, node, entry.name, callee.name, scope);
    }
    if (entry !== null && entry.kind === 'fn') {
      if (entry.async && !awaited) throw new Refusal(node, M.asyncCall(callee.name));
      return { k: 'call', function: entry.id, args: lowerArgs(st, node, scope) };
    }
    if (entry !== null && entry.kind === 'var') {
      if (entry.asyncFn && !awaited) throw new Refusal(node, M.asyncCall(callee.name));
      return { k: 'call_value', callee: lowerExpr(st, callee, scope), args: lowerArgs(st, node, scope) };
    }
    if (entry !== null && entry.kind === 'const') throw new Refusal(callee, M.notFunction(callee.name));
    const global = entry === null ? GLOBALS.get(callee.name) : undefined;
    if (global?.call !== undefined) return global.call(st, node, global, scope);
    // Anything else (a global, an unknown sdk name) is refused by name.
    lowerIdentifier(st, callee, scope);
  }
  if (callee.type === 'MemberExpression' && !callee.computed &&
      callee.property.type === 'Identifier') {
    return lowerMethodCall(st, node, callee, scope, awaited);
  }
  if (callee.type === 'Import' || callee.type === 'Super') {
    throw new Refusal(callee, M.unsupported(`\`${callee.type.toLowerCase()}(…)\``));
  }
  return { k: 'call_value', callee: lowerExpr(st, callee, scope), args: lowerArgs(st, node, scope) };
}

function lowerMethodCall(st, node, callee, scope, awaited) {
  const object = unwrapTypes(callee.object);
  const name = callee.property.name;
  if (loopCallKind(st, node, scope) !== null) return placeLoopCall(st, node, scope);
  if (object.type === 'Identifier') {
    const entry = scope.lookup(object.name);
    if (entry !== null && entry.kind === 'sdkns') {
      if (!DURABLE.has(name)) throw new Refusal(callee.property, M.sdkUnknown(name));
      const spelled = `${object.name}.${name}`;
      if (!awaited) throw new Refusal(node, M.mustAwait(spelled));
      return lowerDurable(st, node, name, spelled, scope);
    }
    const global = entry === null ? GLOBALS.get(object.name) : undefined;
    if (global !== undefined) return lowerGlobalMember(st, node, callee, global, scope, awaited);
  }
  const row = METHODS.get(name);
  if (row?.call === undefined) throw refuseMethod(st, node, callee, row, scope);
  checkArity(node, row);
  return row.call(st, node, row, scope);
}

// A method not lowered where it stands: the refusal names what to write
// instead. An array method called on text is a string method.
function refuseMethod(st, node, callee, row, scope) {
  const name = callee.property.name;
  if (row?.loop !== undefined && mayBe(kindOf(st, unwrapTypes(callee.object), scope), 'string')) {
    return new Refusal(callee.property, M.methodHint(name, HINTS.string));
  }
  if (row?.asValue !== undefined) return new Refusal(node, row.asValue);
  if (row?.hint !== undefined) return new Refusal(callee.property, M.methodHint(name, row.hint));
  return new Refusal(callee.property, M.method(name));
}

// `Math.round(x)`, `Promise.all([…])`: a member of a global object, lowered
// by its row; any other use of the object is refused.
function lowerGlobalMember(st, node, callee, global, scope, awaited) {
  if (global.members === undefined) {
    if (global.memberRefusal !== undefined) throw new Refusal(callee, global.memberRefusal);
    throw new Refusal(unwrapTypes(callee.object), M.builtin(global.name));
  }
  const row = global.members.get(callee.property.name);
  if (row === undefined) throw new Refusal(callee, global.other(callee.property.name));
  if (row.refusal !== undefined) throw new Refusal(callee, row.refusal);
  return row.call(st, node, row, scope, awaited);
}

// `n.toFixed(digits)`, 0 digits when none are given.
export function lowerToFixed(st, node, row, scope) {
  const object = unwrapTypes(unwrapTypes(node.callee).object);
  checkNumber(st, row.spelled, object, scope);
  const args = [lowerExpr(st, object, scope), ...lowerArgs(st, node, scope)];
  if (args.length === 1) args.push(c.number(0));
  return { k: 'builtin', name: 'to_fixed', args };
}

// `Math.round(x)` and its kin as the back end's shared helpers.
export function lowerMathHelper(st, node, row, scope) {
  checkArity(node, row);
  return { k: 'builtin', name: row.name, args: lowerArgs(st, node, scope) };
}

// `Math.min(a, b, …)` and `Math.max`, folded pairwise by the back end's
// helper; over spread arrays, collections.mjs.
export function lowerMinMax(st, node, row, scope) {
  const name = row.name;
  for (const argument of node.arguments) refuseStringArgument(st, argument, name, scope);
  const args = lowerArgs(st, node, scope);
  // Math.min() is Infinity, and Math.min(x) is x made a number.
  const none = c.number(name === 'min' ? Infinity : -Infinity);
  if (args.length === 0) return none;
  if (args.length === 1) args.push(none);
  return args.slice(1).reduce((left, right) => ({ k: 'builtin', name, args: [left, right] }), args[0]);
}

export function refuseStringArgument(st, argument, name, scope) {
  if (mayBe(kindOf(st, argument, scope), 'string')) refuse(st, argument, M.minMaxString(name));
}
