// Operations the engine performs on one kind of value only, checked against
// what the compiler can see of their operands: arithmetic and `<` take
// numbers, `.length` an array. A value seen to be of another kind is
// refused at its place; one the compiler cannot see is left to the run,
// which fails at the place with the engine's error. And the text of a
// value in `+` and template literals: the engine writes numbers, strings,
// booleans, null and undefined as JavaScript does; an array is written as
// its elements joined by commas, as JavaScript writes it.

import { c } from './ir.mjs';
import { describe, isOnly, kindOf, mayBe, partsOf, present } from './kinds.mjs';
import { M } from './messages.mjs';
import { refuse, shown } from './state.mjs';

const NUMERIC = new Set(['unseen', 'number', 'null', 'undefined']);

// An operand of arithmetic (`-`, `*`, `-=`, unary `-`, …) or of `<`:
// refused where it is seen to be something other than a number. Null and
// undefined are left to the run, where a type usually names them only as
// what a value may lack.
export function checkNumber(st, op, operand, scope) {
  const kind = kindOf(st, operand, scope);
  if (partsOf(kind).every((part) => NUMERIC.has(part.t))) return;
  const what = shown(st, operand);
  const ordering = op === '<' || op === '<=' || op === '>' || op === '>=';
  refuse(st, operand, ordering && mayBe(kind, 'string') ? M.compareText(op, what) : M.numbersOnly(op, what, describe(kind)));
}

// An operand of `+` or of a template literal: an array made the text
// JavaScript makes of it; an object, which JavaScript writes as
// `[object Object]`, refused.
export function textOperand(st, operand, ir, scope) {
  const kind = present(kindOf(st, operand, scope));
  if (kind.t === 'array') return { k: 'builtin', name: 'join', args: [ir, c.undefined()] };
  if (mayBe(kind, 'object')) refuse(st, operand, M.objectText(shown(st, operand)));
  return ir;
}

// `x.length`: the engine's length of an array; a member of an object seen
// to be one; refused on text, which has no length in the engine.
export function lowerLength(st, node, object, scope) {
  const kind = kindOf(st, node.object, scope);
  if (mayBe(kind, 'string')) refuse(st, node.property, M.stringLength);
  else if (isOnly(kind, 'object')) return { k: 'member', object, key: 'length' };
  return { k: 'length', value: object };
}
