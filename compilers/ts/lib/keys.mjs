// Members read or written by a key computed at run time. No instruction
// finds a member by a run-time name, so such a read compares the key with
// each name it can be: the texts the key can be (a loop over literal
// strings, a type that lists them), or else the names the object can hold.
// Those are the names it is built with or its type lists, and every name
// the program assigns a member by (`o.name = …`), the only other way an
// object gains one; they are all known once every function has compiled, so
// each search is filled in then. A write compares the key with the texts it
// can be: the engine adds a member only by a name the compiler can see.

import { c, CONSTANT_KINDS, constantValue } from './ir.mjs';
import { isOnly, kindOf, mayBe, namesOf, textsOf } from './kinds.mjs';
import { M } from './messages.mjs';
import { knownKeys } from './scope.mjs';
import { newBinding, refuse, shown, spanOf } from './state.mjs';

// The IR kinds of a key that reads the same however often it is evaluated,
// with nothing run in between.
const REREAD = new Set(['binding', 'member', 'index', 'length', 'undefined', 'null', 'bool', 'number', 'string']);

export function rereadable(ir) {
  if (!REREAD.has(ir.k)) return false;
  if (ir.k === 'member') return rereadable(ir.object);
  if (ir.k === 'index') return rereadable(ir.object) && rereadable(ir.index);
  if (ir.k === 'length') return rereadable(ir.value);
  return true;
}

// The kinds of a computed member's receiver and key; null, refused, where
// the receiver may be text, which the engine cannot index.
function keyKinds(st, node, scope) {
  const receiver = kindOf(st, node.object, scope);
  if (mayBe(receiver, 'string')) {
    refuse(st, node, M.textIndex);
    return null;
  }
  return { receiver, key: kindOf(st, node.property, scope) };
}

// `object[key]` of a computed member `node` whose key is not one text known
// for certain: `object` and `index` are the IR of its two parts.
export function lowerKeyRead(st, node, object, index, scope) {
  const kinds = keyKinds(st, node, scope);
  if (kinds === null) return { k: 'index', object, index };
  const { receiver, key } = kinds;
  const certain = knownKeys(node.property, scope);
  if (certain !== null) return certainSearch(object, index, certain);
  // `o[30]` reads `o['30']`.
  if (CONSTANT_KINDS.has(index.k) && isOnly(receiver, 'object')) {
    return { k: 'member', object, key: String(constantValue(index)) };
  }
  const texts = textsOf(key);
  if (texts !== null && !isOnly(receiver, 'array')) return lowerKeySearch(st, node, object, index, texts, false);
  const names = namesOf(receiver);
  if (names !== null) return lowerKeySearch(st, node, object, index, names, true);
  if (!byIndex(receiver, key)) refuse(st, node, M.runtimeKey(shown(st, node.object, 'this object'), st.isTs));
  return { k: 'index', object, index };
}

// Whether a run-time key indexes an array: the receiver is seen to be one,
// or the key a number of something not seen to be an object; or nothing
// of either is seen, which only the run can tell.
function byIndex(receiver, key) {
  if (isOnly(receiver, 'array')) return true;
  if (isOnly(receiver, 'object')) return false;
  return !mayBe(key, 'string');
}

// One comparison per key the name can hold, for certain; the last never fails.
function certainSearch(object, read, keys) {
  let ir = { k: 'member', object, key: keys[keys.length - 1] };
  for (let i = keys.length - 2; i >= 0; i--) {
    ir = {
      k: 'cond',
      test: { k: 'binary', op: 'eq', left: read, right: c.string(keys[i]) },
      then: { k: 'member', object, key: keys[i] },
      else: ir,
    };
  }
  return ir;
}

// The target of `object[key] = …` for a computed member `node`: an index,
// a member, or { k: 'keyed', object, key, names }, a write to whichever of
// `names` the key is, which the statement spells out.
export function keyTarget(st, node, object, index, scope) {
  const kinds = keyKinds(st, node, scope);
  if (kinds === null) return { k: 'index', object, index };
  const { receiver, key } = kinds;
  if (CONSTANT_KINDS.has(index.k) && (index.k === 'string' || isOnly(receiver, 'object'))) {
    const name = String(constantValue(index));
    st.assignedKeys.add(name);
    return { k: 'member', object, key: name };
  }
  const names = knownKeys(node.property, scope) ?? textsOf(key);
  if (names !== null && !isOnly(receiver, 'array')) {
    for (const name of names) st.assignedKeys.add(name);
    return { k: 'keyed', object, key: index, names };
  }
  if (!byIndex(receiver, key)) refuse(st, node, M.runtimeKeyAssign(shown(st, node.object, 'this object'), st.isTs));
  return { k: 'index', object, index };
}

// `build(read)` of a value read several times: the value itself where
// reading it again gives the same, else the argument of a function called
// on the spot, named `name`.
export function readTwice(st, value, span, name, build) {
  if (rereadable(value)) return build(value);
  const param = newBinding(st);
  const fn = { name, params: [{ binding: param }], body: [{ k: 'return', value: build({ k: 'binding', binding: param }), span }], span };
  return { k: 'call_value', callee: { k: 'function', function: fn, span }, args: [value] };
}

// `object[key]` for an object that holds `names` (and, with `assigned`,
// any name the program assigns a member by): the search, whose tests are
// filled in by `fillByNames`. A key with a call in it is evaluated once, as
// the argument of a function that searches.
function lowerKeySearch(st, node, object, key, names, assigned = true) {
  return readTwice(st, key, spanOf(st, node), 'key', (read) => {
    const search = {};
    st.nameFills.push((assignedNames) => {
      const all = assigned ? [...new Set([...names, ...assignedNames])] : names;
      Object.assign(search, keySearch(object, read, all));
    });
    return search;
  });
}

// A search over `names`; a key that is none of them reads undefined, as a
// missing member does.
function keySearch(object, key, names) {
  let chain = c.undefined();
  for (let i = names.length - 1; i >= 0; i--) {
    chain = { k: 'cond', test: keyTest(key, names[i]), then: { k: 'member', object, key: names[i] }, else: chain };
  }
  return chain;
}

// Every search and copy by name, once every name the program assigns a
// member by is known.
export function fillByNames(st) {
  const assigned = [...st.assignedKeys];
  for (const fill of st.nameFills) fill(assigned);
}

const NAMED = new Map([['true', c.bool(true)], ['false', c.bool(false)], ['null', c.null()], ['undefined', c.undefined()]]);

// Whether the key names `name`: the string itself, or a value JavaScript
// turns into that name (`o[30]` reads `o['30']`).
function keyTest(key, name) {
  const alternatives = [c.string(name)];
  const number = Number(name);
  if (name !== '' && String(number) === name && !Number.isNaN(number)) alternatives.push(c.number(number));
  const named = NAMED.get(name);
  if (named !== undefined) alternatives.push(named);
  const tests = alternatives.map((value) => ({ k: 'binary', op: 'eq', left: key, right: value }));
  if (name === 'NaN') tests.push({ k: 'binary', op: 'ne', left: key, right: key });
  return tests.reduceRight((right, left) => ({ k: 'logical', op: 'or', left, right }));
}
