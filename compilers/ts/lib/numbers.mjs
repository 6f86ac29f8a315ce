// `Number(…)` and `String(…)` of a number: the number itself, a number
// rounded to digits as `Number(x.toFixed(n))` reads it back, and a number's
// text as JavaScript writes it, through the back end's exact helpers.

import { lowerExpr } from './expressions.mjs';
import { c } from './ir.mjs';
import { M } from './messages.mjs';
import { Refusal } from './refusal.mjs';
import { isString } from './scope.mjs';
import { unwrapTypes } from './syntax.mjs';

// Whether `node` is `x.toFixed(…)`: its digits read back as a number.
function toFixedCall(node) {
  if (node.type !== 'CallExpression') return false;
  const callee = unwrapTypes(node.callee);
  return callee.type === 'MemberExpression' && !callee.computed &&
    callee.property.type === 'Identifier' && callee.property.name === 'toFixed';
}

function onlyArgument(node, name) {
  if (node.arguments.length !== 1 || node.arguments[0].type === 'SpreadElement') {
    throw new Refusal(node, M.arity(name, 'one number'));
  }
  return unwrapTypes(node.arguments[0]);
}

// `Number(x.toFixed(n))` is x rounded to n digits; `Number(n)` of a number
// is n, and `n - 0` makes a run fail on anything else, as the engine cannot
// read a number from text.
export function lowerNumberCall(st, node, scope) {
  const argument = onlyArgument(node, 'Number');
  if (toFixedCall(argument)) {
    const digits = argument.arguments;
    if (digits.length > 1 || digits.some((d) => d.type === 'SpreadElement')) {
      throw new Refusal(argument, M.arity('.toFixed', 'an optional number of digits'));
    }
    const x = lowerExpr(st, unwrapTypes(argument.callee).object, scope);
    const n = digits.length === 1 ? lowerExpr(st, digits[0], scope) : c.number(0);
    return { k: 'builtin', name: 'round_digits', args: [x, n] };
  }
  if (isString(argument, scope)) throw new Refusal(argument, M.numberOfText);
  return { k: 'binary', op: 'sub', left: lowerExpr(st, argument, scope), right: c.number(0) };
}

// `String(n)` writes a number as JavaScript does; a string stays itself.
export function lowerStringCall(st, node, scope) {
  const argument = onlyArgument(node, 'String');
  const value = lowerExpr(st, argument, scope);
  return isString(argument, scope) ? value : { k: 'builtin', name: 'int_to_string', args: [value] };
}
