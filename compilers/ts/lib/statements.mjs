// Statements: blocks, declarations, assignments, `if`, the loops, `try`,
// `return`, `break` and `continue`.

import { METHODS } from './builtins.mjs';
import { loopCallKind, lowerLoopCall } from './collections.mjs';
import {
  declareName, declarePattern, hold, lowerFunction, lowerVariableDeclaration, predeclare,
} from './declarations.mjs';
import { checkCaughtPattern, decidedTest, lowerThrow, noteCaught } from './errors.mjs';
import { lowerExpr } from './expressions.mjs';
import { hoisting, noteRead } from './hoist.mjs';
import { c, CONSTANT_KINDS } from './ir.mjs';
import { keyTarget, rereadable } from './keys.mjs';
import { elementOf, isOnly, kindOf, mayBe, patternKinds, present } from './kinds.mjs';
import { M } from './messages.mjs';
import { checkNumber, textOperand } from './operands.mjs';
import { Refusal } from './refusal.mjs';
import { Scope, standIn } from './scope.mjs';
import { pushEach } from './spread.mjs';
import { attempt, hiddenLabel, nested, newBinding, refuse, shown, spanOf, withCursors } from './state.mjs';
import { lowerSwitch } from './switch.mjs';
import { scopeEnv } from './throws.mjs';
import { constantOf, methodName, patternNames, TYPE_DECLARATIONS, unwrapTypes } from './syntax.mjs';

const COMPOUND = {
  '+=': 'add', '-=': 'sub', '*=': 'mul', '/=': 'div', '%=': 'rem', '**=': 'pow',
};

// A block's statements; function declarations are hoisted to its start.
export function lowerStatements(st, list, scope) {
  predeclare(st, list, scope);
  const out = [];
  for (const statement of list) {
    if (statement.type !== 'FunctionDeclaration') continue;
    const entry = scope.names.get(statement.id.name);
    const fn = attempt(st, () => nested(st, statement, () =>
      lowerFunction(st, statement, scope, { name: statement.id.name })));
    out.push({ k: 'declare', binding: entry.binding, init: { k: 'function', function: fn }, span: spanOf(st, statement) });
  }
  for (const statement of list) {
    if (statement.type !== 'FunctionDeclaration') attempt(st, () => lowerStatement(st, statement, scope, out));
  }
  return out;
}

function lowerBlock(st, node, scope) {
  const inner = new Scope(scope);
  return lowerStatements(st, node.type === 'BlockStatement' ? node.body : [node], inner);
}

function lowerStatement(st, node, scope, out) {
  hoisting(st, out, () => nested(st, node, () => statementAtDepth(st, node, scope, out)));
}

function statementAtDepth(st, node, scope, out) {
  const span = spanOf(st, node);
  switch (node.type) {
    case 'VariableDeclaration':
      lowerVariableDeclaration(st, node, scope, out);
      return;
    case 'ExpressionStatement':
      lowerExpressionStatement(st, node.expression, scope, out, span);
      return;
    case 'IfStatement':
      out.push(lowerIf(st, node, scope, span));
      return;
    case 'WhileStatement':
      out.push(inLoop(st, () => lowerWhile(st, node, scope, span)));
      return;
    case 'ForStatement':
      out.push(inLoop(st, () => lowerFor(st, node, scope, span)));
      return;
    case 'ForOfStatement':
      out.push(inLoop(st, () => lowerForOf(st, node, scope, span)));
      return;
    case 'LabeledStatement':
      lowerLabeled(st, node, scope, out);
      return;
    case 'BreakStatement':
      out.push(node.label ? { k: 'break', label: node.label.name, span } : { k: 'break', span });
      return;
    case 'ContinueStatement':
      out.push(lowerContinue(st, node, span));
      return;
    case 'ReturnStatement':
      lowerReturn(st, node, scope, out, span);
      return;
    case 'ThrowStatement':
      out.push(lowerThrow(st, node, scope, span));
      return;
    case 'TryStatement':
      out.push(lowerTry(st, node, scope, span));
      return;
    case 'BlockStatement':
      out.push({ k: 'block', body: lowerBlock(st, node, scope), span });
      return;
    case 'EmptyStatement':
      return;
    case 'DoWhileStatement':
      throw new Refusal(node, M.doWhile);
    case 'ForInStatement':
      throw new Refusal(node, M.forIn);
    case 'SwitchStatement':
      lowerSwitch(st, node, scope, out, span);
      return;
    case 'ClassDeclaration':
      throw new Refusal(node, node.superClass ? M.errorClassNested : M.classes);
    case 'WithStatement':
      throw new Refusal(node, M.withStatement);
    case 'TSEnumDeclaration':
      standIn(node, scope);
      throw new Refusal(node, M.enumType);
    default:
      if (TYPE_DECLARATIONS.has(node.type)) return;
      throw new Refusal(node, M.unsupported('this statement'));
  }
}

function lowerIf(st, node, scope, span) {
  const decided = decidedTest(st, node.test, scope);
  if (decided !== null) {
    const taken = decided ? node.consequent : node.alternate;
    return { k: 'block', body: taken ? lowerBlock(st, taken, scope) : [], span };
  }
  const ir = { k: 'if', test: lowerExpr(st, node.test, scope), then: lowerBlock(st, node.consequent, scope), span };
  if (node.alternate) ir.else = lowerBlock(st, node.alternate, scope);
  return ir;
}

// The test goes nowhere a loop lowered from a call could run before it.
function lowerWhile(st, node, scope, span) {
  return {
    k: 'while',
    test: hoisting(st, null, () => lowerExpr(st, node.test, scope)),
    body: lowerBlock(st, node.body, scope),
    span,
  };
}

// A label names the loop it holds, which takes it from `pendingLabel`.
function lowerLabeled(st, node, scope, out) {
  const body = node.body;
  const loops = { WhileStatement: 1, ForStatement: 1, ForOfStatement: 1 };
  if (!loops[body.type]) throw new Refusal(node, M.labelOnLoop);
  withCursors(st, { pendingLabel: node.label.name }, () => lowerStatement(st, body, scope, out));
}

// Inside an inlined callback, `return` gives the callback's value.
function lowerReturn(st, node, scope, out, span) {
  if (st.inlineReturn !== null) {
    st.inlineReturn.returns(node, scope, out, span);
    return;
  }
  const ir = { k: 'return', span };
  if (node.argument) ir.value = lowerExpr(st, node.argument, scope);
  out.push(ir);
}

export function lowerExpressionStatement(st, expression, scope, out, span) {
  const node = unwrapTypes(expression);
  switch (node.type) {
    case 'AssignmentExpression': {
      const op = node.operator === '=' ? null : COMPOUND[node.operator];
      if (op === undefined) throw new Refusal(node, M.assignOperator(node.operator));
      // `x += …` reads x before the value.
      if (op !== null) noteRead(st);
      const target = lowerAssignTarget(st, node.left, scope);
      if (op !== null && op !== 'add') checkNumber(st, node.operator, node.left, scope);
      let value = lowerExpr(st, node.right, scope);
      if (op === 'add') value = textOperand(st, node.right, value, scope);
      else if (op !== null) checkNumber(st, node.operator, node.right, scope);
      assign(st, target, value, op, out, span);
      return;
    }
    case 'UpdateExpression':
      checkNumber(st, node.operator, node.argument, scope);
      assign(st, lowerAssignTarget(st, node.argument, scope), c.number(1), node.operator === '++' ? 'add' : 'sub', out, span);
      return;
    case 'SequenceExpression':
      for (const item of node.expressions) lowerExpressionStatement(st, item, scope, out, span);
      return;
    case 'CallExpression': {
      const lowerAsStatement = METHODS.get(methodName(node))?.statement;
      if (lowerAsStatement !== undefined) {
        lowerAsStatement(st, node, scope, out, span);
        return;
      }
      break;
    }
    default:
      break;
  }
  if (loopCallKind(st, node, scope) !== null) {
    lowerLoopCall(st, node, scope, out);
    return;
  }
  out.push({ k: 'expr', value: lowerExpr(st, node, scope), span });
}

// `target = value`, or `target op= value`; a write by a key that can be one
// of a few names sets whichever it is.
function assign(st, target, value, op, out, span) {
  const write = (to, v) => (op === null ? { k: 'assign', target: to, value: v, span } : { k: 'assign', target: to, value: v, op, span });
  if (target.k !== 'keyed') {
    out.push(write(target, value));
    return;
  }
  // The object, the key and the value are evaluated once, in that order.
  const object = hold(st, target.object, out, span);
  const key = rereadable(target.key) ? target.key : hold(st, target.key, out, span);
  const held = CONSTANT_KINDS.has(value.k) ? value : hold(st, value, out, span);
  let chain = null;
  for (const name of [...target.names].reverse()) {
    const test = { k: 'binary', op: 'eq', left: key, right: c.string(name) };
    chain = { k: 'if', test, then: [write({ k: 'member', object, key: name }, held)], span, ...(chain ? { else: [chain] } : {}) };
  }
  out.push(chain);
}

// `items.push(a, b)`: the array is evaluated once, the values in order.
export function lowerPush(st, call, scope, out, span) {
  const array = hold(st, lowerExpr(st, unwrapTypes(call.callee).object, scope), out, span);
  for (const argument of call.arguments) {
    if (argument.type === 'SpreadElement') pushEach(st, array, argument.argument, scope, out, span);
    else out.push({ k: 'push', array, value: lowerExpr(st, argument, scope), span });
  }
}

function lowerAssignTarget(st, node, scope) {
  node = unwrapTypes(node);
  if (node.type === 'Identifier') {
    const entry = scope.lookup(node.name);
    if (entry === null) throw new Refusal(node, M.notDefined(node.name));
    if (entry.kind !== 'var') throw new Refusal(node, M.assignNotVariable(node.name));
    if (entry.moduleConst) throw new Refusal(node, M.assignModuleConst(node.name));
    if (entry.isConst) throw new Refusal(node, M.assignConst(node.name));
    return { k: 'binding', binding: entry.binding };
  }
  if (node.type === 'MemberExpression') {
    if (node.property.type === 'PrivateName') throw new Refusal(node.property, M.classes);
    const object = lowerExpr(st, node.object, scope);
    if (!node.computed) {
      if (node.property.name === 'length') throw new Refusal(node.property, M.unsupported('assigning `length`'));
      st.assignedKeys.add(node.property.name);
      return { k: 'member', object, key: node.property.name };
    }
    return keyTarget(st, node, object, lowerExpr(st, node.property, scope), scope);
  }
  throw new Refusal(node, M.assignTarget);
}

function lowerFor(st, node, scope, span) {
  const loop = new Scope(scope);
  const ir = { k: 'while', span };
  const init = [];
  if (node.init) {
    if (node.init.type === 'VariableDeclaration') {
      predeclare(st, [node.init], loop, node);
      hoisting(st, init, () => lowerVariableDeclaration(st, node.init, loop, init));
      // Each iteration's closures keep that iteration's values.
      if (node.init.kind === 'let') ir.fresh = true;
    } else {
      hoisting(st, init, () => lowerExpressionStatement(st, node.init, loop, init, spanOf(st, node.init)));
    }
  }
  if (init.length > 0) ir.init = init;
  if (node.test) ir.test = hoisting(st, null, () => lowerExpr(st, node.test, loop));
  ir.body = lowerBlock(st, node.body, loop);
  if (node.update) {
    const update = [];
    hoisting(st, update, () => lowerExpressionStatement(st, node.update, loop, update, spanOf(st, node.update)));
    ir.update = update;
  }
  return ir;
}

function lowerForOf(st, node, scope, span) {
  if (node.await) throw new Refusal(node, M.forAwait);
  const iterable = lowerExpr(st, node.right, scope);
  const walked = kindOf(st, node.right, scope);
  if (mayBe(walked, 'string')) refuse(st, node.right, M.forOfText);
  else if (isOnly(walked, 'object')) refuse(st, node.right, M.forOfObject(shown(st, node.right)));
  const inner = new Scope(scope);
  const ir = { k: 'for_each', iterable, span };
  const right = unwrapTypes(node.right);
  if (right.type === 'ArrayExpression') ir.bound = right.elements.length;
  const prologue = [];
  if (node.left.type === 'VariableDeclaration') {
    if (node.left.kind === 'var') refuse(st, node.left, M.varKind);
    const pattern = node.left.declarations[0].id;
    predeclare(st, [node.left], inner);
    // Each name is what it takes of an element.
    for (const [name, seen] of patternKinds(st, pattern, () => elementOf(present(walked)), scope)) {
      Object.assign(inner.names.get(name), { seen, kindFound: undefined });
    }
    ir.declare = true;
    if (pattern.type === 'Identifier') {
      const entry = inner.names.get(pattern.name);
      ir.binding = entry.binding;
      if (node.left.kind === 'const' && right.type === 'ArrayExpression') {
        const keys = right.elements.map((element) => (element === null ? null : constantOf(element)));
        if (keys.length > 0 && keys.every((key) => key !== null && key.k === 'string')) {
          entry.keys = keys.map((key) => key.v);
        }
      }
    } else {
      ir.binding = newBinding(st);
      declarePattern(st, pattern, { k: 'binding', binding: ir.binding }, inner, prologue);
    }
  } else {
    const target = lowerAssignTarget(st, node.left, scope);
    if (target.k !== 'binding') throw new Refusal(node.left, M.assignTarget);
    ir.declare = false;
    ir.binding = target.binding;
  }
  ir.body = [...prologue, ...lowerBlock(st, node.body, inner)];
  return ir;
}

function lowerTry(st, node, scope, span) {
  const ir = { k: 'try', body: lowerBlock(st, node.block, scope), span };
  if (node.handler) {
    const inner = new Scope(scope);
    const handler = {};
    const prologue = [];
    const param = node.handler.param;
    if (param !== null && param.type === 'Identifier') {
      handler.binding = declareName(st, inner, param.name, { isConst: false });
      noteCaught(inner.names.get(param.name), node.block, scope);
    } else if (param !== null) {
      checkCaughtPattern(st, param, { block: node.block, env: scopeEnv(scope) });
      handler.binding = newBinding(st);
      for (const n of patternNames(param)) declareName(st, inner, n, { isConst: false });
      declarePattern(st, param, { k: 'binding', binding: handler.binding }, inner, prologue);
    }
    handler.body = [...prologue, ...lowerBlock(st, node.handler.body, inner)];
    ir.catch = handler;
  }
  if (node.finalizer) ir.finally = lowerBlock(st, node.finalizer, scope);
  return ir;
}

// A loop compiled with its frame on the loop stack; it takes the label of
// the labelled statement around it, or one a `continue` from a switch
// inside it needed.
function inLoop(st, compileLoop) {
  const frame = { label: st.pendingLabel };
  const ir = withCursors(st, { pendingLabel: null, loops: [...st.loops, frame] }, compileLoop);
  if (frame.label !== null) ir.label = frame.label;
  return ir;
}

// A `continue` inside a switch lowered to a loop names its own loop, which
// would otherwise be the switch.
function lowerContinue(st, node, span) {
  if (node.label) return { k: 'continue', label: node.label.name, span };
  let crossed = false;
  for (let i = st.loops.length - 1; i >= 0; i--) {
    const frame = st.loops[i];
    if (frame.isSwitch) {
      crossed ||= frame.isLoop;
      continue;
    }
    if (!crossed) break;
    frame.label ??= hiddenLabel(st);
    return { k: 'continue', label: frame.label, span };
  }
  return { k: 'continue', span };
}
