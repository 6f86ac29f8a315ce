// The built-ins the front end knows, one row each: the methods called on a
// value, the global functions and objects (`Math`, `Number`, `Promise`, …)
// with their members, and the global values. Every question the phases ask
// about a built-in's name is a look-up here: how it lowers, what it takes,
// the kind it gives, whether it can throw, whether it leaves its array as
// it was, and what a refusal of it proposes instead. The lowerings live in
// their phase files; the texts in messages.mjs.
//
// A method's row:
//   loop(st, ctx)      an array method lowered to a loop or to a list helper
//                      of the back end (collections.mjs), where its receiver
//                      is seen to be an array or cannot be seen
//   call(st, node, row, scope)
//                      lowered where it stands, whatever the receiver
//   statement(st, node, scope, out, span)
//                      lowered where the call stands as a statement; its
//                      value elsewhere is refused with `asValue`
//   fewest, most, takes  the arguments it takes (`tooFew`: the refusal of
//                      a call with fewer, when it says more than `takes`)
//   callback           what its callback receives: 'element' (the element,
//                      its index and the array), 'accumulator' (the running
//                      value first), 'pair' (two elements); none when absent
//   gives              the kind of its value (kinds.mjs): 'number',
//                      'boolean', 'string', 'like its array' (the kind of
//                      the array it is called on), 'new array' (of elements
//                      not seen), 'element or undefined' (one of that
//                      array's), 'initial value' (its second argument's
//                      kind); unseen when absent
//   throws(args)       whether the call can throw an error that a `catch`
//                      receives, beyond a failed run (throws.mjs)
//   readsOnly          false when it changes its array
//   hint               what to write instead, where it is not lowered

import {
  lowerAt, lowerConcat, lowerEvery, lowerFilter, lowerFind, lowerFindIndex, lowerForEach,
  lowerIncludes, lowerIndexOf, lowerJoin, lowerMap, lowerReduce, lowerSlice, lowerSome, lowerSort,
} from './collections.mjs';
import { lowerPromiseGroup } from './durable.mjs';
import { lowerMathHelper, lowerMinMax, lowerToFixed } from './expressions.mjs';
import { c } from './ir.mjs';
import { HINTS, M, TAKES } from './messages.mjs';
import { lowerNumberCall, lowerStringCall } from './numbers.mjs';
import { Refusal } from './refusal.mjs';
import { lowerPush } from './statements.mjs';

const ALWAYS = () => true;

// Rows by name; `spelled` is how a refusal names the built-in.
function byName(rows, spell, defaults = {}) {
  return new Map(rows.map((row) => [row.name, { ...defaults, ...row, spelled: spell(row.name) }]));
}

// Rows that differ only by name.
const named = (names, fields) => names.map((name) => ({ name, ...fields }));

const ONE_FUNCTION = { fewest: 1, most: 1, takes: TAKES.oneFunction, callback: 'element' };
const SOUGHT = { fewest: 1, most: 1, takes: TAKES.sought };

// Methods called on a value, `x.name(…)`.
export const METHODS = byName([
  // Array methods lowered to a loop in place or to a list helper.
  { name: 'map', loop: lowerMap, ...ONE_FUNCTION, gives: 'new array', hint: HINTS.loop },
  { name: 'filter', loop: lowerFilter, ...ONE_FUNCTION, gives: 'like its array', hint: HINTS.loop },
  { name: 'forEach', loop: lowerForEach, ...ONE_FUNCTION, hint: HINTS.loop },
  { name: 'some', loop: lowerSome, ...ONE_FUNCTION, gives: 'boolean', hint: HINTS.loop },
  { name: 'every', loop: lowerEvery, ...ONE_FUNCTION, gives: 'boolean', hint: HINTS.loop },
  { name: 'find', loop: lowerFind, ...ONE_FUNCTION, gives: 'element or undefined', hint: HINTS.loop },
  { name: 'findIndex', loop: lowerFindIndex, ...ONE_FUNCTION, gives: 'number', hint: HINTS.loop },
  {
    name: 'reduce', loop: lowerReduce, fewest: 1, most: 2, takes: TAKES.reduce, callback: 'accumulator',
    gives: 'initial value', throws: (args) => args.length === 1, hint: HINTS.loop,
  },
  { name: 'includes', loop: lowerIncludes, ...SOUGHT, gives: 'boolean', hint: HINTS.loop },
  { name: 'indexOf', loop: lowerIndexOf, ...SOUGHT, gives: 'number', hint: HINTS.loop },
  { name: 'join', loop: lowerJoin, fewest: 0, most: 1, takes: TAKES.separator, gives: 'string', hint: HINTS.loop },
  { name: 'slice', loop: lowerSlice, fewest: 0, most: 2, takes: TAKES.startAndEnd, gives: 'like its array', hint: HINTS.loop },
  { name: 'concat', loop: lowerConcat, fewest: 0, most: Infinity, takes: TAKES.arrays, gives: 'like its array', hint: HINTS.loop },
  { name: 'at', loop: lowerAt, fewest: 1, most: 1, takes: TAKES.oneIndex, gives: 'element or undefined', hint: HINTS.at },
  {
    name: 'sort', loop: lowerSort, fewest: 1, most: 1, takes: TAKES.comparison, tooFew: M.sortDefault,
    callback: 'pair', gives: 'like its array', readsOnly: false, hint: HINTS.shrink,
  },
  // Methods lowered where they stand.
  { name: 'push', statement: lowerPush, asValue: M.pushValue, gives: 'number', readsOnly: false },
  { name: 'toFixed', call: lowerToFixed, fewest: 0, most: 1, takes: TAKES.digits, gives: 'string', throws: ALWAYS },
  // Refused, with what to write instead.
  ...named(['reduceRight', 'findLast', 'findLastIndex', 'flat', 'flatMap', 'entries', 'keys', 'values'],
    { hint: HINTS.loop }),
  { name: 'lastIndexOf', gives: 'number', hint: HINTS.loop },
  { name: 'fill', readsOnly: false, hint: HINTS.loop },
  ...named(['toUpperCase', 'toLowerCase', 'trim', 'trimStart', 'trimEnd', 'padStart', 'padEnd', 'split',
    'replace', 'replaceAll', 'startsWith', 'endsWith', 'substring', 'substr', 'charAt', 'charCodeAt',
    'codePointAt', 'repeat', 'match', 'matchAll', 'search', 'localeCompare', 'normalize'], { hint: HINTS.string }),
  ...named(['toPrecision', 'toExponential', 'toLocaleString'], { hint: HINTS.number }),
  ...named(['pop', 'shift', 'unshift', 'splice', 'copyWithin'], { readsOnly: false, hint: HINTS.shrink }),
  { name: 'reverse', gives: 'like its array', readsOnly: false, hint: HINTS.shrink },
  { name: 'toString', hint: HINTS.toString },
  { name: 'then', hint: HINTS.then },
  { name: 'catch', hint: HINTS.catch },
  { name: 'finally', hint: HINTS.finally },
], (name) => `.${name}`, { readsOnly: true });

// The members of `Math`, in the order a refusal lists them. `overSpread`:
// it also takes spread arrays (collections.mjs).
const MATH = byName([
  ...named(['round', 'floor', 'ceil', 'trunc', 'abs'],
    { call: lowerMathHelper, fewest: 1, most: 1, takes: TAKES.oneNumber }),
  ...named(['min', 'max'], { call: lowerMinMax, overSpread: true }),
  { name: 'random', refusal: M.random },
], (name) => `Math.${name}`);
const COMPUTED = [...MATH.values()].filter((row) => row.call).map((row) => row.name);

// `group`: the core IR's node for the group.
const PROMISE = byName([
  { name: 'all', call: lowerPromiseGroup, group: 'all' },
  { name: 'race', call: lowerPromiseGroup, group: 'any' },
], (name) => `Promise.${name}`);

// Global functions and objects. A row's name read as a value is refused
// (`M.builtin`). `call`: the function called by its name, as a method's;
// `members`: the functions called through it, any other member refused
// with `other(name)`, and `membersGive` the kind every member call gives;
// `memberRefusal`, `newRefusal`: the refusal of any member call and of
// `new`.
export const GLOBALS = byName([
  { name: 'Number', call: lowerNumberCall, fewest: 1, most: 1, takes: TAKES.oneNumber, gives: 'number' },
  {
    name: 'String', call: lowerStringCall, fewest: 1, most: 1, takes: TAKES.oneNumber, gives: 'string',
    throws: ALWAYS,
  },
  { name: 'Math', members: MATH, membersGive: 'number', other: (name) => M.mathOther(name, COMPUTED) },
  { name: 'Promise', members: PROMISE, other: M.promiseOther },
  { name: 'Date', memberRefusal: M.clock, newRefusal: M.newDate },
  ...named(['JSON', 'Object', 'Array', 'Boolean', 'console', 'process', 'parseInt', 'parseFloat', 'isNaN',
    'isFinite', 'setTimeout', 'fetch', 'Symbol', 'Map', 'Set', 'Error', 'RegExp', 'globalThis', 'Reflect',
    'BigInt', 'encodeURIComponent', 'decodeURIComponent', 'structuredClone', 'crypto', 'Buffer'], {}),
], (name) => name);

// Global names that stand for a value: `value()` its core IR and `is` its
// kind, or `refusal`.
export const VALUES = byName([
  { name: 'undefined', value: () => c.undefined(), is: 'undefined' },
  { name: 'NaN', value: () => c.number(NaN), is: 'number' },
  { name: 'Infinity', value: () => c.number(Infinity), is: 'number' },
  { name: 'arguments', refusal: M.argumentsValue },
], (name) => name);

// A call with fewer or more arguments than its row takes is refused.
export function checkArity(node, row) {
  const count = node.arguments.length;
  if (count < row.fewest && row.tooFew !== undefined) throw new Refusal(node, row.tooFew);
  if (count < row.fewest || count > row.most) throw new Refusal(node, M.arity(row.spelled, row.takes));
}
