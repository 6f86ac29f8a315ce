// Reading a top-level constant object by a key computed at run time: no
// instruction finds a member by a run-time name, so the read compares the key
// with each name the object can hold. Those are the names it is built with
// and every name the program assigns a member by (`o.name = …`): the only
// way an object gains a member. The program's assignments are all known once
// every function has compiled, so each search is filled in then.

import { c } from './ir.mjs';
import { newBinding, spanOf } from './state.mjs';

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

// `object[key]` for an object built with `names`: the search, whose tests
// are filled in by `fillKeySearches`. A key with a call in it is evaluated
// once, as the argument of a function that searches.
export function lowerKeySearch(st, node, object, key, names) {
  const search = {};
  if (rereadable(key)) {
    st.keySearches.push({ ir: search, object, key, names });
    return search;
  }
  const param = newBinding(st);
  const read = { k: 'binding', binding: param };
  st.keySearches.push({ ir: search, object, key: read, names });
  const span = spanOf(st, node);
  const fn = { name: 'key', params: [{ binding: param }], body: [{ k: 'return', value: search, span }], span };
  return { k: 'call_value', callee: { k: 'function', function: fn, span }, args: [key] };
}

// Every search, over the names its object is built with and the names
// assigned anywhere in the program; a key that is none of them reads
// undefined, as a missing member does.
export function fillKeySearches(st) {
  for (const { ir, object, key, names } of st.keySearches) {
    const all = [...new Set([...names, ...st.assignedKeys])];
    let chain = c.undefined();
    for (let i = all.length - 1; i >= 0; i--) {
      chain = { k: 'cond', test: keyTest(key, all[i]), then: { k: 'member', object, key: all[i] }, else: chain };
    }
    Object.assign(ir, chain);
  }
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
