// What a `catch` may receive: every place that can throw into its `try`.
// The engine keeps an error as its message, so a `catch` cannot ask what
// it caught at run time; the compiler answers from these places instead.
//
// A place is { kind, node } with kind 'error' (`throw new XError(…)`, its
// class in `cls`), 'value' (a throw of anything else) or 'engine' (a
// failed effect, `reduce` of an empty array, a number helper's error, named
// in `what`).
// The `try` body is walked with every function it may call: a function
// named in it, a function literal written in it. A call the compiler cannot
// follow (a closure held in a `let`, a parameter) may run any code of the
// program, so it brings every place of the program.

import { GLOBALS, METHODS } from './builtins.mjs';
import { functionOf } from './scope.mjs';
import { isFunctionLiteral, unwrapTypes } from './syntax.mjs';

// Error classes JavaScript has without a declaration, by their parents.
export const BUILTIN_ERRORS = new Map([
  ['Error', { name: 'Error', parent: null, builtin: true }],
]);
BUILTIN_ERRORS.set('TypeError', { name: 'TypeError', parent: BUILTIN_ERRORS.get('Error'), builtin: true });
BUILTIN_ERRORS.set('RangeError', { name: 'RangeError', parent: BUILTIN_ERRORS.get('Error'), builtin: true });

const FUNCTIONS = new Set(['FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression', 'ObjectMethod']);
// Members that hold no code the program runs.
const NOT_CODE = new Set(['loc', 'start', 'end', 'extra', 'leadingComments', 'trailingComments',
  'innerComments', 'typeAnnotation', 'returnType', 'typeParameters', 'typeArguments']);

// The names of a compile-time scope, as the walk sees them.
export function scopeEnv(scope) {
  return { names: new Map(), parent: null, scope };
}

// The error class a name or a `new` callee stands for, or null.
export function errorClassIn(node, lookup) {
  node = unwrapTypes(node);
  if (node.type !== 'Identifier') return null;
  const entry = lookup(node.name);
  if (entry === null) return BUILTIN_ERRORS.get(node.name) ?? null;
  return entry.kind === 'errorClass' ? entry : null;
}

// What a name stands for, for the walk: { fn, env }, { caught }, { entry }
// or null for a global.
function lookup(env, name) {
  let at = env;
  for (; at.parent !== null; at = at.parent) {
    if (at.names.has(name)) return at.names.get(name);
  }
  const entry = at.scope.lookup(name);
  if (entry === null) return null;
  if (entry.kind === 'fn') return { fn: entry.node, env: scopeEnv(entry.scope) };
  if (entry.caught) return { caught: entry.caught };
  const fn = functionOf(entry);
  if (fn !== null) return { fn, env: scopeEnv(entry.scope) };
  return { entry };
}

// The names a function (its parameters in `patterns`) or a `try` body
// declares, not inside functions of its own: a name declared twice counts as
// a value the walk cannot follow.
function declaredIn(body, env, patterns = []) {
  const layer = { names: new Map(), parent: env, scope: null };
  const declare = (name, meaning) => {
    layer.names.set(name, layer.names.has(name) ? { entry: null } : meaning);
  };
  const patternNames = (pattern) => {
    if (pattern === null || typeof pattern !== 'object') return;
    switch (pattern.type) {
      case 'Identifier': declare(pattern.name, { entry: null }); return;
      case 'ObjectPattern': pattern.properties.forEach((p) => patternNames(p.type === 'RestElement' ? p.argument : p.value)); return;
      case 'ArrayPattern': pattern.elements.forEach(patternNames); return;
      case 'AssignmentPattern': patternNames(pattern.left); return;
      case 'RestElement': patternNames(pattern.argument); return;
      default:
    }
  };
  const visit = (node) => {
    if (node === null || typeof node !== 'object') return;
    if (Array.isArray(node)) {
      node.forEach(visit);
      return;
    }
    switch (node.type) {
      case 'FunctionDeclaration':
        declare(node.id.name, { fn: node, env: layer });
        return;
      case 'VariableDeclaration':
        for (const d of node.declarations) {
          const init = d.init ? unwrapTypes(d.init) : null;
          if (node.kind === 'const' && d.id.type === 'Identifier' && init !== null && isFunctionLiteral(init)) {
            declare(d.id.name, { fn: init, env: layer });
          } else {
            patternNames(d.id);
          }
        }
        visit(node.declarations.map((d) => d.init));
        return;
      default:
        if (FUNCTIONS.has(node.type) || node.type === 'ClassDeclaration' || node.type === 'ClassExpression') return;
        for (const key in node) if (!NOT_CODE.has(key)) visit(node[key]);
    }
  };
  patterns.forEach(patternNames);
  visit(body);
  return layer;
}

// A compile-time lookup for `errorClassIn`: null for a global, the entry
// (or a stand-in) for a name the program declares.
function entryIn(env) {
  return (name) => {
    const meaning = lookup(env, name);
    return meaning === null ? null : (meaning.entry ?? { kind: 'local' });
  };
}

class Walk {
  constructor(st, whole) {
    this.st = st;
    // The walk of the whole program reaches every place by itself: it
    // follows no call and no rethrow.
    this.whole = whole;
    this.places = [];
    this.seen = new Set();
  }

  add(kind, node, cls = null, what = null) {
    this.places.push({ kind, node, cls, what });
  }

  // Every place the program has: what an unknown call may reach.
  anything() {
    if (this.whole) return;
    this.places.push(...programPlaces(this.st));
  }

  fn(node, env) {
    if (this.seen.has(node)) return;
    this.seen.add(node);
    const layer = declaredIn(node.body, env, node.params);
    for (const param of node.params) this.walk(param, layer);
    this.walk(node.body, layer);
  }

  walk(node, env) {
    if (node === null || typeof node !== 'object') return;
    if (Array.isArray(node)) {
      for (const item of node) this.walk(item, env);
      return;
    }
    switch (node.type) {
      case 'FunctionDeclaration':
      case 'FunctionExpression':
      case 'ArrowFunctionExpression':
      case 'ObjectMethod':
        this.fn(node, env);
        return;
      case 'ClassDeclaration':
      case 'ClassExpression':
        return;
      case 'Identifier': {
        // A function named anywhere may be called by whoever receives it.
        const meaning = lookup(env, node.name);
        if (meaning?.fn) this.fn(meaning.fn, meaning.env);
        return;
      }
      case 'MemberExpression':
      case 'OptionalMemberExpression':
        this.walk(node.object, env);
        if (node.computed) this.walk(node.property, env);
        return;
      case 'ObjectProperty':
        if (node.computed) this.walk(node.key, env);
        this.walk(node.value, env);
        return;
      case 'ThrowStatement':
        this.throwOf(node, env);
        this.walk(node.argument, env);
        return;
      case 'TryStatement':
        this.tryOf(node, env);
        return;
      case 'CallExpression':
      case 'OptionalCallExpression':
        this.call(node, env);
        return;
      case 'NewExpression': {
        // The message an error class's constructor makes may call functions.
        const cls = errorClassIn(node.callee, entryIn(env));
        if (cls !== null && cls.ctor) this.fn(cls.ctor, scopeEnv(cls.scope));
        this.walk(node.arguments, env);
        return;
      }
      default:
        for (const key in node) if (!NOT_CODE.has(key)) this.walk(node[key], env);
    }
  }

  throwOf(node, env) {
    const value = unwrapTypes(node.argument);
    if (value.type === 'NewExpression') {
      const cls = errorClassIn(value.callee, entryIn(env));
      if (cls !== null) {
        this.add('error', node, cls);
        return;
      }
    }
    if (value.type === 'Identifier') {
      const caught = lookup(env, value.name)?.caught;
      if (caught) {
        // A rethrow throws what its own `catch` received.
        if (!this.whole) this.places.push(...caughtPlaces(this.st, caught));
        return;
      }
    }
    this.add('value', node);
  }

  tryOf(node, env) {
    if (node.handler === null) {
      this.walk(node.block, env);
    } else {
      const caught = { block: node.block, env };
      const param = node.handler.param;
      const layer = declaredIn(null, env, param !== null && param.type !== 'Identifier' ? [param] : []);
      if (param?.type === 'Identifier') layer.names.set(param.name, { caught });
      this.walk(node.handler.body, layer);
    }
    this.walk(node.finalizer, env);
  }

  call(node, env) {
    const callee = unwrapTypes(node.callee);
    const args = node.arguments;
    if (callee.type === 'Identifier') {
      const meaning = lookup(env, callee.name);
      if (meaning === null) {
        this.builtin(GLOBALS.get(callee.name), node);
      } else if (meaning.fn) {
        this.fn(meaning.fn, meaning.env);
      } else if (meaning.entry?.kind === 'sdk') {
        if (meaning.entry.name === 'effect') return this.effect(node, env);
      } else if (meaning.entry?.kind !== 'errorClass') {
        this.anything();
      }
      this.walk(args, env);
      return;
    }
    if (callee.type === 'MemberExpression' || callee.type === 'OptionalMemberExpression') {
      const name = callee.computed ? null : callee.property.name;
      const object = unwrapTypes(callee.object);
      if (object.type === 'Identifier' && lookup(env, object.name)?.entry?.kind === 'sdkns' && name === 'effect') {
        return this.effect(node, env);
      }
      this.builtin(METHODS.get(name), node);
      this.walk(callee.object, env);
      this.walk(args, env);
      return;
    }
    // `super(…)` in an error class makes its message.
    if (callee.type !== 'Super') this.anything();
    this.walk([callee, args], env);
  }

  // A built-in (its row, or undefined) that may throw with these arguments.
  builtin(row, node) {
    if (row?.throws?.(node.arguments)) this.add('engine', node, null, `\`${row.spelled}(…)\``);
  }

  // A failed effect throws; its callback runs outside the program.
  effect(node, env) {
    this.add('engine', node, null, 'a failed effect');
    this.walk(node.arguments.filter((argument, i) => i !== 1), env);
  }
}

// Every place of the program that can throw, found once per compile.
function programPlaces(st) {
  if (st.programPlaces === null) {
    const walk = new Walk(st, true);
    walk.walk(st.program.body, scopeEnv(st.module));
    st.programPlaces = walk.places;
  }
  return st.programPlaces;
}

// A place as a refusal names it.
export function describePlace(place) {
  const line = place.node.loc.start.line;
  if (place.kind === 'error') return `the \`${place.cls.name}\` thrown on line ${line}`;
  if (place.kind === 'value') return `the value thrown on line ${line}`;
  return `what ${place.what} on line ${line} throws`;
}

// What the `catch` of `caught` ({ block, env } of its `try`) may receive.
export function caughtPlaces(st, caught) {
  if (caught.places === undefined) {
    // A `try` whose body rethrows into itself while it is walked may
    // receive anything; the whole program is walked only then.
    if (caught.walking) return programPlaces(st);
    caught.walking = true;
    const walk = new Walk(st, false);
    walk.walk(caught.block, declaredIn(caught.block, caught.env));
    caught.places = walk.places;
    caught.walking = false;
  }
  return caught.places;
}
