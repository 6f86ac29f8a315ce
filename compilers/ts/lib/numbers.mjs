// `Number(…)` and `String(…)`: the number itself, a number rounded to digits
// as `Number(x.toFixed(n))` reads it back, and a value's text as JavaScript
// writes it, a number's through the back end's exact helper.

import { checkArity, METHODS } from './builtins.mjs';
import { lowerExpr } from './expressions.mjs';
import { c } from './ir.mjs';
import { readTwice } from './keys.mjs';
import { isOnly, kindOf, mayBe, partsOf } from './kinds.mjs';
import { M } from './messages.mjs';
import { textOperand } from './operands.mjs';
import { Refusal } from './refusal.mjs';
import { spanOf } from './state.mjs';
import { methodName, unwrapTypes } from './syntax.mjs';

// The arguments of a call as its row takes them, none of them spread.
function checkArguments(node, row) {
  checkArity(node, row);
  if (node.arguments.some((argument) => argument.type === 'SpreadElement')) {
    throw new Refusal(node, M.arity(row.spelled, row.takes));
  }
}

// `Number(x.toFixed(n))` is x rounded to n digits; `Number(n)` of a number
// is n, and `n - 0` makes a run fail on anything else, as the engine cannot
// read a number from text.
export function lowerNumberCall(st, node, row, scope) {
  checkArguments(node, row);
  const argument = unwrapTypes(node.arguments[0]);
  if (methodName(argument) === 'toFixed') {
    checkArguments(argument, METHODS.get('toFixed'));
    const digits = argument.arguments;
    const x = lowerExpr(st, unwrapTypes(argument.callee).object, scope);
    const n = digits.length === 1 ? lowerExpr(st, digits[0], scope) : c.number(0);
    return { k: 'builtin', name: 'round_digits', args: [x, n] };
  }
  if (mayBe(kindOf(st, argument, scope), 'string')) throw new Refusal(argument, M.numberOfText);
  return { k: 'binary', op: 'sub', left: lowerExpr(st, argument, scope), right: c.number(0) };
}

const WRITTEN_BY_PLUS = new Set(['boolean', 'null', 'undefined']);

// `String(x)`: a string stays itself, a number is written as JavaScript
// writes it, an array as its elements joined; a value the compiler cannot
// see is told apart at run time, text from the rest by `'' + x === x`.
export function lowerStringCall(st, node, row, scope) {
  checkArguments(node, row);
  const argument = unwrapTypes(node.arguments[0]);
  const value = lowerExpr(st, argument, scope);
  const kind = kindOf(st, argument, scope);
  const written = textOperand(st, argument, value, scope);
  // An array is written as `+` writes it.
  if (kind.t === 'string' || written !== value) return written;
  if (kind.t === 'number') return numberText(value);
  if (partsOf(kind).every((part) => WRITTEN_BY_PLUS.has(part.t))) return plus(value);
  if (isOnly(kind, 'object')) return value;
  return readTwice(st, value, spanOf(st, argument), 'text', (read) => ({
    k: 'cond',
    test: { k: 'binary', op: 'eq', left: plus(read), right: read },
    then: read,
    else: {
      k: 'cond',
      test: [c.undefined(), c.null(), c.bool(true), c.bool(false)]
        .map((v) => ({ k: 'binary', op: 'eq', left: read, right: v }))
        .reduceRight((right, left) => ({ k: 'logical', op: 'or', left, right })),
      then: plus(read),
      else: numberText(read),
    },
  }));
}

const plus = (value) => ({ k: 'binary', op: 'add', left: c.string(''), right: value });
const numberText = (value) => ({ k: 'builtin', name: 'int_to_string', args: [value] });
