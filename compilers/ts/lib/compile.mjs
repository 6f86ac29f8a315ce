// The front end of "ts.subset.v1": parses a TypeScript or JavaScript program,
// resolves every name, refuses what the subset leaves out (naming line and
// column) and writes the core IR that the shared back end lowers to an
// artifact. SUBSET.md beside this folder lists what is accepted.

import { createHash } from 'node:crypto';
import { parse } from '@babel/parser';

import { parseArtifact, runBackend } from './backend.mjs';
import { analyzeCallback } from './callback.mjs';
import { Refusal, Refusals } from './refusal.mjs';

export const COMPILER_VERSION = '26.10.3';
const FRONTEND = 'typescript';
const SEMANTICS = 'ts.subset.v1';
const SDK = '@norvane/sdk';
const DURABLE = new Set(['effect', 'sleep', 'sleepUntil', 'waitForEvent', 'invoke']);
// Deepest nesting of statements and expressions compiled; the parser and the
// compiler recurse once per level.
const MAX_DEPTH = 200;
const MAX_SOURCE_BYTES = 1024 * 1024;
// Refusals listed after the first one in a compile error.
const MAX_MORE_REFUSALS = 20;

// Every refusal of the front end, in one place.
const M = {
  noEntry: 'the program needs an entry: `export default async function name(input) { … }`',
  entryNotAsync: 'the entry function must be async',
  entryKind: 'the default export must be the async entry function',
  generator: 'generator functions are not supported',
  importFrom: (from) => `only '${SDK}' may be imported, not '${from}'`,
  importDefault: `'${SDK}' has no default export: import its functions by name`,
  sdkUnknown: (name) => `'${SDK}' has no \`${name}\` that programs can use`,
  sdkValue: (name) => `\`${name}\` is a durable operation: call it with \`await ${name}(…)\``,
  sdkNamespace: (name) => `\`${name}\` is the '${SDK}' namespace: call its functions, as in \`${name}.effect(…)\``,
  topLevel: 'only imports, functions, types and constants of plain values may stand at the top level',
  moduleConst: 'a top-level constant must be a plain value (numbers, strings, booleans, null, ' +
    'arrays and objects of them, arithmetic, earlier constants): compute other values inside a ' +
    'function (the entry, or a helper that returns it)',
  assignModuleConst: (name) => `\`${name}\` is a top-level constant and cannot be assigned: copy ` +
    `it into a \`let\` inside the function (\`let ${name.toLowerCase()} = ${name};\`)`,
  moduleConstFunction: (name) =>
    'a top-level constant must be a plain value: ' +
    `declare a function instead (\`function ${name}(…) { … }\`)`,
  moduleExportFrom: 're-exports are not supported',
  enumType: 'enums are not supported: use constants',
  namespaceType: 'namespaces are not supported',
  varKind: '`var` is not supported: use `let` or `const`',
  classes: 'classes are not supported: use object literals and functions',
  doWhile: '`do … while` is not supported: use `while`',
  forIn: '`for … in` is not supported: the engine cannot list an object\'s keys',
  forAwait: '`for await` is not supported',
  labelOnLoop: 'a label may only name a loop',
  withStatement: '`with` is not supported',
  restElement: 'rest elements (`...`) are not supported',
  spread: 'spreading (`...`) is not supported',
  computedKey: 'computed keys are not supported',
  accessor: 'getters and setters are not supported',
  hole: 'array holes are not supported',
  looseEquality: (op) => `\`${op}\` is not supported: use \`${op}=\``,
  operator: (op) => `the operator \`${op}\` is not supported`,
  optionalChain: 'optional chaining (`?.`) is not supported',
  assignOperator: (op) => `the assignment \`${op}\` is not supported`,
  assignTarget: 'only a variable, a member or an index can be assigned: destructuring assignment is not supported',
  assignConst: (name) => `\`${name}\` is a constant`,
  assignNotVariable: (name) => `\`${name}\` is not a variable`,
  statementOnly: 'assignments and `++`/`--` are statements here: write them on their own',
  sequence: 'the comma operator is not supported',
  notDefined: (name) => `\`${name}\` is not defined`,
  builtin: (name) =>
    `\`${name}\` is not available in programs: the engine has no built-in library; compute it in an effect`,
  method: (name) =>
    `method calls are not supported (\`.${name}(…)\`): use a loop, or compute it in an effect`,
  methodHint: (name, hint) => `\`.${name}(…)\` is not available in programs: ${hint}`,
  runtimeKey:
    'an object cannot be read with a key computed at run time: use a chain of `if`s over the ' +
    'keys, or an array of [key, value] pairs searched in a loop',
  runtimeKeyAssign:
    'an object member cannot be assigned with a key computed at run time: use a chain of `if`s ' +
    'over the keys',
  tooDeep: `the program nests too deeply to compile: more than ${MAX_DEPTH} levels; ` +
    'split it into smaller functions or intermediate constants',
  tooLarge: (bytes) => `the file is larger than 1 MiB (${bytes} bytes); split it into modules`,
  moreRefusals: (n) => `and ${n} more refusals not shown`,
  pushValue: '`push` is a statement here: its result is not available',
  notFunction: (name) => `\`${name}\` is not a function`,
  mustAwait: (name) => `\`${name}\` must be awaited: \`await ${name}(…)\``,
  asyncCall: (name) => `\`${name}\` is async: await its result`,
  awaitTarget:
    '`await` applies to durable operations, to `Promise.all` or `Promise.race` over them, and to calls',
  groupArgument: (name) => `\`${name}\` takes one array literal of durable operations`,
  groupElement: (name) =>
    `\`${name}\` may only hold effect, sleep, sleepUntil, waitForEvent and invoke calls`,
  groupAwait: (name) => `operations inside \`${name}\` are not awaited one by one: remove this \`await\``,
  promiseOther: (name) => `\`Promise.${name}\` is not supported: use \`Promise.all\` or \`Promise.race\``,
  arity: (name, what) => `\`${name}\` takes ${what}`,
  effectKey: 'the effect key must be a string literal',
  effectCallback: 'the effect callback must be a function literal: `() => …` or `function () { … }`',
  effectParams: 'an effect callback takes at most one parameter: the effect input',
  effectCapture: (name) =>
    `the effect callback uses \`${name}\` from the program: pass it as the effect input`,
  effectTwice: (key, line) => `effect \`${key}\` already has another callback (line ${line})`,
  restParam: 'rest parameters are not supported',
  thisValue: '`this` is not supported',
  argumentsValue: '`arguments` is not supported: name the parameters',
  newExpression: '`new` is not supported: build values with object and array literals; compute ' +
    'built-in objects (dates, maps, errors) in an effect',
  newError: (name) => `\`new ${name}(…)\` is not supported: the engine has no error objects; throw ` +
    'the message itself, as in `throw \'out of stock\'`',
  newDate: 'dates and clocks are not available: a program must give the same result each time it ' +
    'is replayed; read the time in an effect and pass it on',
  regex: 'regular expressions are not supported: the engine has no string operations but `+` and ' +
    '`===`; match strings in an effect',
  bigint: 'BigInt literals are not supported',
  taggedTemplate: 'tagged templates are not supported',
  typeofOperator: '`typeof` is not supported',
  unsupported: (what) => `${what} is not supported`,
  asyncCallback: (name) => `the function given to \`.${name}\` must not be async: its results would be promises`,
  sortDefault: '`.sort()` without a comparison function orders the elements as strings, which the ' +
    'engine cannot compare: pass one that compares numbers, as in `.sort((a, b) => a.price - b.price)`',
  sortByString: 'sorting by a string key is not supported: `<` and `>` compare numbers only; sort by ' +
    'a number, or sort in an effect',
  minMaxString: (name) => `\`Math.${name}\` compares numbers only, not strings: compare strings with ` +
    '`===` in a loop, or compute it in an effect',
  random: '`Math.random` is not available: a program must give the same result each time it is ' +
    'replayed; draw the random number in an effect',
  clock: 'dates and clocks are not available: a program must give the same result each time it is ' +
    'replayed; read the time in an effect and pass it on',
  mathOther: (name) => `\`Math.${name}\` is not available in programs: the engine computes ` +
    '`Math.round`, `floor`, `ceil`, `trunc`, `abs`, `min` and `max`; compute it in an effect',
  stringLength: 'strings have no `.length` in the engine: compute it in an effect, where strings ' +
    'have their methods',
};

// What to write instead of a method call the engine has no counterpart for.
const LOOP_HINT = 'use a `for … of` loop, or compute it in an effect';
const STRING_HINT = 'the engine has no string operations but `+`, `===` and template literals; ' +
  'compute it in an effect, where strings have their methods';
const NUMBER_HINT = 'format the number in an effect, or show it whole with a template literal';
const SHRINK_HINT = 'arrays only grow, with `push`: build a new array in a loop, or compute it ' +
  'in an effect';
const STRING_METHODS = new Set(['toUpperCase', 'toLowerCase', 'trim', 'trimStart', 'trimEnd',
  'padStart', 'padEnd', 'split', 'replace', 'replaceAll', 'startsWith', 'endsWith', 'substring',
  'substr', 'charAt', 'charCodeAt', 'codePointAt', 'repeat', 'match', 'matchAll', 'search',
  'localeCompare', 'normalize']);
const METHOD_HINTS = new Map([
  ...['map', 'filter', 'forEach', 'reduce', 'reduceRight', 'some', 'every', 'find', 'findIndex',
    'findLast', 'findLastIndex', 'includes', 'indexOf', 'lastIndexOf', 'join', 'flat', 'flatMap',
    'slice', 'concat', 'entries', 'keys', 'values', 'fill', 'at']
    .map((name) => [name, LOOP_HINT]),
  ...[...STRING_METHODS].map((name) => [name, STRING_HINT]),
  ...['toFixed', 'toPrecision', 'toExponential', 'toLocaleString']
    .map((name) => [name, NUMBER_HINT]),
  ...['pop', 'shift', 'unshift', 'splice', 'sort', 'reverse', 'copyWithin']
    .map((name) => [name, SHRINK_HINT]),
  ['toString', 'use a template literal (`${value}`) or `\'\' + value`'],
  ['then', 'use `await`'],
  ['catch', 'use `await` inside `try … catch`'],
  ['finally', 'use `await` inside `try … finally`'],
]);

// Array methods lowered to loops: [fewest arguments, most, what they are].
const ARRAY_ARITY = {
  map: [1, 1, 'one function'],
  filter: [1, 1, 'one function'],
  forEach: [1, 1, 'one function'],
  some: [1, 1, 'one function'],
  every: [1, 1, 'one function'],
  find: [1, 1, 'one function'],
  findIndex: [1, 1, 'one function'],
  reduce: [1, 2, 'a function and an optional initial value'],
  includes: [1, 1, 'the value sought'],
  indexOf: [1, 1, 'the value sought'],
  join: [0, 1, 'an optional separator'],
  slice: [0, 2, 'an optional start and end'],
  concat: [0, Infinity, 'arrays'],
  sort: [1, 1, 'a comparison function: `(a, b) => a.n - b.n`'],
};
const ARRAY_METHODS = new Set(Object.keys(ARRAY_ARITY));
const CALLBACK_METHODS = new Set(['map', 'filter', 'forEach', 'some', 'every', 'find', 'findIndex', 'reduce', 'sort']);
const ERRORS = new Set(['Error', 'TypeError', 'RangeError']);
const MATH = new Set(['round', 'floor', 'ceil', 'trunc', 'abs', 'min', 'max']);
// The element of a loop read where it lives, without a variable.
const DIRECT = Symbol('direct');
const CONSTANT_KINDS = new Set(['undefined', 'null', 'bool', 'number', 'string']);

const BINARY = {
  '+': 'add', '-': 'sub', '*': 'mul', '/': 'div', '%': 'rem', '**': 'pow',
  '===': 'eq', '!==': 'ne', '<': 'lt', '<=': 'le', '>': 'gt', '>=': 'ge',
};
const COMPOUND = {
  '+=': 'add', '-=': 'sub', '*=': 'mul', '/=': 'div', '%=': 'rem', '**=': 'pow',
};
const LOGICAL = { '&&': 'and', '||': 'or', '??': 'nullish' };
// Globals a program may reach for that the engine does not have.
const BUILTINS = new Set([
  'Math', 'JSON', 'Object', 'Array', 'String', 'Number', 'Boolean', 'Date', 'console', 'process',
  'Promise', 'parseInt', 'parseFloat', 'isNaN', 'isFinite', 'setTimeout', 'fetch', 'Symbol', 'Map',
  'Set', 'Error', 'RegExp', 'globalThis', 'Reflect', 'BigInt', 'encodeURIComponent',
  'decodeURIComponent', 'structuredClone', 'crypto', 'Buffer',
]);
const TYPE_WRAPPERS = new Set([
  'TSAsExpression', 'TSSatisfiesExpression', 'TSNonNullExpression', 'TSTypeAssertion',
]);
const TYPE_DECLARATIONS = new Set([
  'TSTypeAliasDeclaration', 'TSInterfaceDeclaration', 'TSDeclareFunction',
]);

class Scope {
  constructor(parent) {
    this.parent = parent;
    this.names = new Map();
  }

  lookup(name) {
    for (let scope = this; scope !== null; scope = scope.parent) {
      const entry = scope.names.get(name);
      if (entry !== undefined) return entry;
    }
    return null;
  }
}

function unwrapTypes(node) {
  while (TYPE_WRAPPERS.has(node.type)) node = node.expression;
  return node;
}

// The names a declaration pattern binds, in order.
function patternNames(pattern, out = []) {
  switch (pattern.type) {
    case 'Identifier':
      out.push(pattern.name);
      break;
    case 'ObjectPattern':
      for (const p of pattern.properties) patternNames(p.type === 'RestElement' ? p : p.value, out);
      break;
    case 'ArrayPattern':
      for (const element of pattern.elements) if (element) patternNames(element, out);
      break;
    case 'AssignmentPattern':
      patternNames(pattern.left, out);
      break;
    case 'RestElement':
      throw new Refusal(pattern, M.restElement);
    default:
      throw new Refusal(pattern, M.unsupported('this declaration'));
  }
  return out;
}

const c = {
  undefined: () => ({ k: 'undefined' }),
  null: () => ({ k: 'null' }),
  bool: (v) => ({ k: 'bool', v }),
  string: (v) => ({ k: 'string', v }),
  number(v) {
    if (Number.isNaN(v)) return { k: 'number', v: 'NaN' };
    if (v === Infinity) return { k: 'number', v: 'Infinity' };
    if (v === -Infinity) return { k: 'number', v: '-Infinity' };
    if (Object.is(v, -0)) return { k: 'number', v: '-0' };
    return { k: 'number', v };
  },
};

// A constant value written in the source (`1`, `-1`, `'a'`, `` `a` ``,
// `true`, `null`), or null when the expression is something else.
function constantOf(node) {
  node = unwrapTypes(node);
  switch (node.type) {
    case 'NumericLiteral':
      return c.number(node.value);
    case 'StringLiteral':
      return c.string(node.value);
    case 'BooleanLiteral':
      return c.bool(node.value);
    case 'NullLiteral':
      return c.null();
    case 'TemplateLiteral':
      return node.expressions.length === 0 ? c.string(node.quasis[0].value.cooked) : null;
    case 'UnaryExpression':
      if (node.operator === '-' && unwrapTypes(node.argument).type === 'NumericLiteral') {
        return c.number(-unwrapTypes(node.argument).value);
      }
      return null;
    case 'Identifier':
      return node.name === 'undefined' ? c.undefined() : null;
    default:
      return null;
  }
}

// What the compiler can see of a key or a receiver without running the
// program: the constant behind a `const` name, the strings a loop constant
// walks. `seen` stops `const a = b, b = a`.
function constInit(node, scope, seen) {
  if (node.type !== 'Identifier' || seen.has(node.name)) return null;
  const entry = scope.lookup(node.name);
  if (entry === null || entry.kind !== 'var' || !entry.isConst || !entry.init) return null;
  seen.add(node.name);
  return entry;
}

// The strings a key can be, when it can only be one of a few; null otherwise.
function knownKeys(node, scope, seen = new Set()) {
  node = unwrapTypes(node);
  const constant = constantOf(node);
  if (constant !== null) return constant.k === 'string' ? [constant.v] : null;
  if (node.type === 'Identifier') {
    const entry = scope.lookup(node.name);
    if (entry === null) return null;
    if (entry.kind === 'const') return entry.value.k === 'string' ? [entry.value.v] : null;
    if (entry.keys) return entry.keys;
    const defined = constInit(node, scope, seen);
    return defined === null ? null : knownKeys(defined.init, defined.scope, seen);
  }
  return null;
}

function isString(node, scope, seen = new Set()) {
  node = unwrapTypes(node);
  switch (node.type) {
    case 'StringLiteral':
    case 'TemplateLiteral':
      return true;
    case 'BinaryExpression':
      return node.operator === '+' && (isString(node.left, scope, seen) || isString(node.right, scope, seen));
    case 'ConditionalExpression':
      return isString(node.consequent, scope, seen) && isString(node.alternate, scope, seen);
    case 'Identifier': {
      if (knownKeys(node, scope) !== null) return true;
      const defined = constInit(node, scope, seen);
      return defined !== null && isString(defined.init, defined.scope, seen);
    }
    default:
      return false;
  }
}

function isObject(node, scope, seen = new Set()) {
  node = unwrapTypes(node);
  if (node.type === 'ObjectExpression') return true;
  const defined = constInit(node, scope, seen);
  return defined !== null && isObject(defined.init, defined.scope, seen);
}

function keyName(property) {
  if (property.computed) throw new Refusal(property.key, M.computedKey);
  const key = property.key;
  switch (key.type) {
    case 'Identifier':
      return key.name;
    case 'StringLiteral':
      return key.value;
    case 'NumericLiteral':
      return String(key.value);
    default:
      throw new Refusal(key, M.computedKey);
  }
}

// Columns count characters, and the parser counts UTF-16 units: the second
// half of a surrogate pair is no character of its own. Their offsets, found
// once per source, keep each column a binary search, not a walk of its line.
class Columns {
  constructor(source) {
    this.pairEnds = [];
    for (let i = 1; i < source.length; i++) {
      const code = source.charCodeAt(i);
      if (code < 0xdc00 || code > 0xdfff) continue;
      const before = source.charCodeAt(i - 1);
      if (before >= 0xd800 && before <= 0xdbff) this.pairEnds.push(i);
    }
  }

  // The column, from 1, of the source offset `offset` that the parser places
  // at `units` UTF-16 units into its line.
  of(offset, units) {
    if (this.pairEnds.length === 0) return units + 1;
    return units + 1 - (this.#below(offset) - this.#below(offset - units + 1));
  }

  // How many pair ends lie before `offset`.
  #below(offset) {
    let low = 0;
    let high = this.pairEnds.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.pairEnds[middle] < offset) low = middle + 1;
      else high = middle;
    }
    return low;
  }
}

// Statements that end a case without falling into the next.
const CASE_ENDS = new Set(['BreakStatement', 'ReturnStatement', 'ThrowStatement', 'ContinueStatement']);

// The last statement of a case, looking into a block that ends it.
function lastOf(list) {
  let last = list.length > 0 ? list[list.length - 1] : null;
  while (last !== null && last.type === 'BlockStatement') last = lastOf(last.body);
  return last;
}

// A case's statements without the `break` that ends them.
function withoutBreak(list) {
  const last = list[list.length - 1];
  if (last.type === 'BlockStatement') return [...list.slice(0, -1), { ...last, body: withoutBreak(last.body) }];
  return last.type === 'BreakStatement' && !last.label ? list.slice(0, -1) : list;
}

// Walks every node under `node` (an AST node or a list of them).
function someNode(node, test) {
  if (node === null || typeof node !== 'object') return false;
  if (Array.isArray(node)) return node.some((item) => someNode(item, test));
  if (typeof node.type === 'string' && test(node)) return true;
  for (const key in node) {
    if (key !== 'loc' && key !== 'leadingComments' && key !== 'trailingComments' &&
        key !== 'extra' && someNode(node[key], test)) return true;
  }
  return false;
}

// Whether evaluating `node` may run code or change state: a call, an
// assignment, an await, or a function that may capture a variable.
function changesState(node) {
  return someNode(node, (n) => CHANGES.has(n.type));
}
const CHANGES = new Set(['CallExpression', 'NewExpression', 'AssignmentExpression', 'UpdateExpression',
  'AwaitExpression', 'ArrowFunctionExpression', 'FunctionExpression', 'ObjectMethod',
  'OptionalCallExpression', 'TaggedTemplateExpression']);

function isFunction(node) {
  return node.type === 'ArrowFunctionExpression' || node.type === 'FunctionExpression' ||
    node.type === 'ObjectMethod';
}

// How many identifiers in `node` are spelled `name` (a member's property
// name included: the count errs high, never low).
function countName(node, name) {
  let count = 0;
  someNode(node, (n) => {
    if (n.type === 'Identifier' && n.name === name) count++;
    return false;
  });
  return count;
}

// Whether `name` is assigned (`=`, `+=`, `++`…) anywhere in `node`.
function assignsName(node, name) {
  return someNode(node, (n) => {
    const target = n.type === 'AssignmentExpression' ? n.left : n.type === 'UpdateExpression' ? n.argument : null;
    return target !== null && target.type === 'Identifier' && target.name === name;
  });
}

// Whether an unlabelled `break` in these statements leaves the switch that
// holds them (one inside a loop or a switch of its own does not).
function breaksSwitch(list) {
  const visit = (node) => {
    if (node === null || node === undefined) return false;
    switch (node.type) {
      case 'BreakStatement':
        return !node.label;
      case 'BlockStatement':
        return node.body.some(visit);
      case 'IfStatement':
        return visit(node.consequent) || visit(node.alternate);
      case 'TryStatement':
        return visit(node.block) || visit(node.handler?.body) || visit(node.finalizer);
      case 'LabeledStatement':
        return visit(node.body);
      default:
        return false;
    }
  };
  return list.some(visit);
}

class FrontEnd {
  constructor(source, file, programId) {
    this.source = source;
    this.columns = new Columns(source);
    this.file = file;
    this.programId = programId;
    this.isTs = /\.m?ts$/.test(file);
    this.nextBinding = 0;
    this.nextFunction = 0;
    this.functions = [];
    this.effects = [];
    this.effectsByKey = new Map();
    this.constants = [];
    this.refusals = [];
    this.depth = 0;
    // The loops and switches around the statement being compiled, innermost
    // last, and the label a labelled statement gives the loop it holds.
    this.loops = [];
    this.pendingLabel = null;
    this.nextLabel = 0;
    // Set while an inlined callback's body compiles: where its `return` goes.
    this.inlineReturn = null;
    // Where a loop lowered from a call in the current statement goes: its
    // statement list, and whether anything has run or may not run before.
    this.hoist = null;
    // In a function that holds a loop lowered from a call inside an
    // expression: the node the calls start from and its parameter.
    this.loopBase = null;
  }

  // Runs one piece of the program, keeping its refusal and going on with the
  // next piece, so that one compile reports every piece refused.
  attempt(compilePiece) {
    try {
      return compilePiece();
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      this.refusals.push(error);
      return null;
    }
  }

  // One level deeper for the duration of `compileLevel`, refused past the limit.
  nested(node, compileLevel) {
    if (this.depth >= MAX_DEPTH) throw new Refusal(node, M.tooDeep);
    this.depth++;
    try {
      return compileLevel();
    } finally {
      this.depth--;
    }
  }

  span(node) {
    return [
      node.loc.start.line, this.columns.of(node.start, node.loc.start.column),
      node.loc.end.line, this.columns.of(node.end, node.loc.end.column),
    ];
  }

  binding() {
    return this.nextBinding++;
  }

  compile() {
    const ast = parse(this.source, {
      sourceType: 'module',
      plugins: this.isTs ? ['typescript'] : [],
    });
    const module = new Scope(null);
    const declared = [];
    let entry = null;
    for (const statement of ast.program.body) {
      const found = this.attempt(() => this.declareModule(statement, module));
      if (found === null) continue;
      if (found.isEntry) entry = found;
      declared.push(found);
    }
    if (entry === null && this.refusals.length === 0) {
      throw new Refusal({ start: 0, end: 0, loc: { start: { line: 1, column: 0 } } }, M.noEntry);
    }
    for (const { node, id, name, isEntry } of declared) {
      const fn = this.attempt(() => this.compileFunction(node, module, { entry: isEntry, name }));
      if (fn !== null) this.functions.push({ id, entry: isEntry || undefined, ...fn });
    }
    if (this.refusals.length > 0) throw new Refusals(this.refusals);
    return {
      ir: {
        ir_version: 1,
        frontend: FRONTEND,
        semantics: SEMANTICS,
        file: this.file,
        default_when_undefined: true,
        ...(this.constants.length > 0 ? { constants: this.constants } : {}),
        functions: this.functions,
      },
      effects: this.effects,
    };
  }

  // Names one top-level statement in the module scope; the functions come
  // back to be compiled once every top-level name is known.
  declareModule(statement, module) {
    switch (statement.type) {
      case 'ImportDeclaration':
        this.declareImport(statement, module);
        return null;
      case 'ExportDefaultDeclaration':
        return this.declareEntry(statement.declaration, module);
      case 'ExportNamedDeclaration':
        if (statement.source) throw new Refusal(statement, M.moduleExportFrom);
        if (statement.declaration === null || statement.exportKind === 'type') return null;
        return this.declareModule(statement.declaration, module);
      case 'FunctionDeclaration':
        return this.declareHelper(statement, module);
      case 'VariableDeclaration':
        this.declareModuleConstant(statement, module);
        return null;
      case 'EmptyStatement':
        return null;
      case 'TSEnumDeclaration':
        if (statement.declare) return null;
        throw new Refusal(statement, M.enumType);
      case 'TSModuleDeclaration':
        if (statement.declare) return null;
        throw new Refusal(statement, M.namespaceType);
      case 'ClassDeclaration':
        throw new Refusal(statement, M.classes);
      default:
        if (TYPE_DECLARATIONS.has(statement.type)) return null;
        throw new Refusal(statement, M.topLevel);
    }
  }

  declareImport(statement, module) {
    if (statement.importKind === 'type') return;
    if (statement.source.value !== SDK) {
      throw new Refusal(statement.source, M.importFrom(statement.source.value));
    }
    for (const specifier of statement.specifiers) {
      if (specifier.type === 'ImportDefaultSpecifier') {
        throw new Refusal(specifier, M.importDefault);
      }
      if (specifier.type === 'ImportNamespaceSpecifier') {
        module.names.set(specifier.local.name, { kind: 'sdkns', name: specifier.local.name });
        continue;
      }
      if (specifier.importKind === 'type') continue;
      const imported =
        specifier.imported.type === 'Identifier' ? specifier.imported.name : specifier.imported.value;
      module.names.set(specifier.local.name, { kind: 'sdk', name: imported });
    }
  }

  declareEntry(declaration, module) {
    const node = declaration;
    if (node.type !== 'FunctionDeclaration' && node.type !== 'ArrowFunctionExpression' &&
        node.type !== 'FunctionExpression') {
      throw new Refusal(node, M.entryKind);
    }
    if (node.generator) throw new Refusal(node, M.generator);
    if (!node.async) throw new Refusal(node, M.entryNotAsync);
    const id = this.nextFunction++;
    const name = node.id ? node.id.name : 'default';
    if (node.id) module.names.set(name, { kind: 'fn', id, async: true });
    return { node, id, name, isEntry: true };
  }

  declareHelper(node, module) {
    if (node.generator) throw new Refusal(node, M.generator);
    const id = this.nextFunction++;
    module.names.set(node.id.name, { kind: 'fn', id, async: node.async });
    return { node, id, name: node.id.name, isEntry: false };
  }

  declareModuleConstant(statement, module) {
    if (statement.declare) return;
    if (statement.kind !== 'const') throw new Refusal(statement, M.topLevel);
    for (const declarator of statement.declarations) {
      const value = declarator.init ? constantOf(declarator.init) : null;
      const built = value === null && declarator.id.type === 'Identifier' && declarator.init
        ? this.constantValue(declarator.init, module) : null;
      if (built !== null) {
        // Built once per execution; every function reads the same value.
        const binding = this.binding();
        this.constants.push({ binding, value: built, span: this.span(declarator) });
        module.names.set(declarator.id.name,
          { kind: 'var', binding, isConst: true, moduleConst: true, init: declarator.init, scope: module });
        continue;
      }
      if (declarator.id.type !== 'Identifier' || value === null) {
        const init = declarator.init ? unwrapTypes(declarator.init) : null;
        const isFunction = init !== null &&
          (init.type === 'ArrowFunctionExpression' || init.type === 'FunctionExpression');
        if (isFunction && declarator.id.type === 'Identifier') {
          throw new Refusal(declarator, M.moduleConstFunction(declarator.id.name));
        }
        throw new Refusal(declarator, M.moduleConst);
      }
      module.names.set(declarator.id.name, { kind: 'const', value });
    }
  }

  // The value of a module constant built from plain values, arithmetic and
  // earlier constants, or null when it holds anything else.
  constantValue(node, module) {
    node = unwrapTypes(node);
    const span = this.span(node);
    const plain = constantOf(node);
    if (plain !== null) return { ...plain, span };
    const parts = (list) => {
      const out = list.map((part) => this.constantValue(part, module));
      return out.includes(null) ? null : out;
    };
    switch (node.type) {
      case 'Identifier': {
        const entry = module.lookup(node.name);
        if (entry === null) {
          const known = { NaN: c.number(NaN), Infinity: c.number(Infinity) }[node.name];
          return known ? { ...known, span } : null;
        }
        if (entry.kind === 'const') return { ...entry.value, span };
        return entry.moduleConst ? { k: 'binding', binding: entry.binding, span } : null;
      }
      case 'ArrayExpression': {
        if (node.elements.some((element) => element === null || element.type === 'SpreadElement')) return null;
        const elements = parts(node.elements);
        return elements === null ? null : { k: 'array', elements, span };
      }
      case 'ObjectExpression': {
        const members = [];
        for (const property of node.properties) {
          if (property.type !== 'ObjectProperty' || property.computed) return null;
          const value = this.constantValue(property.value, module);
          if (value === null) return null;
          members.push({ key: keyName(property), value });
        }
        return { k: 'object', members, span };
      }
      case 'UnaryExpression': {
        const op = { '-': 'neg', '!': 'not' }[node.operator];
        const operand = op ? this.constantValue(node.argument, module) : null;
        return operand === null ? null : { k: 'unary', op, operand, span };
      }
      case 'BinaryExpression': {
        const op = { '+': 'add', '-': 'sub', '*': 'mul', '/': 'div', '%': 'rem', '**': 'pow' }[node.operator];
        const both = op ? parts([node.left, node.right]) : null;
        return both === null ? null : { k: 'binary', op, left: both[0], right: both[1], span };
      }
      default:
        return null;
    }
  }

  // A function definition of the core IR: parameters, then the body.
  compileFunction(node, outer, options = {}) {
    const saved = [this.loops, this.inlineReturn, this.hoist];
    this.loops = [];
    this.inlineReturn = null;
    this.hoist = null;
    try {
      return this.functionDefinition(node, outer, options);
    } finally {
      [this.loops, this.inlineReturn, this.hoist] = saved;
    }
  }

  functionDefinition(node, outer, { name = 'anonymous' } = {}) {
    if (node.generator) throw new Refusal(node, M.generator);
    const scope = new Scope(outer);
    const params = [];
    const prologue = [];
    for (const param of node.params) this.attempt(() => {
      if (param.type === 'RestElement') throw new Refusal(param, M.restParam);
      if (param.type === 'TSParameterProperty') throw new Refusal(param, M.classes);
      let target = param;
      let defaultValue = null;
      if (param.type === 'AssignmentPattern') {
        target = param.left;
        defaultValue = param.right;
      }
      const constant = defaultValue === null ? null : constantOf(defaultValue);
      if (target.type === 'Identifier') {
        const binding = this.declareName(scope, target.name, { isConst: false });
        const ir = { binding };
        if (constant !== null) ir.default = constant;
        params.push(ir);
        if (defaultValue !== null && constant === null) {
          // A default that is no constant is computed when the argument is
          // undefined, as JavaScript does.
          prologue.push(this.defaultStatement(binding, defaultValue, scope, param));
        }
        return;
      }
      // A destructured parameter: a hidden binding, taken apart first thing.
      const binding = this.binding();
      params.push({ binding });
      for (const n of patternNames(target)) this.declareName(scope, n, { isConst: false });
      if (defaultValue !== null) prologue.push(this.defaultStatement(binding, defaultValue, scope, param));
      this.declarePattern(target, { k: 'binding', binding }, scope, prologue);
    });
    let body;
    if (node.body.type === 'BlockStatement') {
      body = [...prologue, ...this.statements(node.body.body, scope)];
    } else {
      const value = this.attempt(() => this.expr(node.body, scope));
      body = [...prologue, { k: 'return', value, span: this.span(node.body) }];
    }
    return { name, params, body, span: this.span(node) };
  }

  defaultStatement(binding, value, scope, node) {
    const read = { k: 'binding', binding };
    return {
      k: 'if',
      test: { k: 'binary', op: 'eq', left: read, right: c.undefined() },
      then: [{ k: 'assign', target: read, value: this.expr(value, scope), span: this.span(value) }],
      span: this.span(node),
    };
  }

  declareName(scope, name, { isConst, asyncFn = false }) {
    const binding = this.binding();
    scope.names.set(name, { kind: 'var', binding, isConst, asyncFn });
    return binding;
  }

  // Declares the let, const and function names of a block before any of its
  // statements compile, so a closure may name a function declared after it.
  predeclare(statements, scope) {
    for (const statement of statements) this.attempt(() => {
      if (statement.type === 'VariableDeclaration' && statement.kind !== 'var') {
        for (const declarator of statement.declarations) {
          const init = declarator.init ? unwrapTypes(declarator.init) : null;
          const asyncFn = statement.kind === 'const' && init !== null && Boolean(init.async) &&
            (init.type === 'ArrowFunctionExpression' || init.type === 'FunctionExpression');
          for (const name of patternNames(declarator.id)) {
            this.declareName(scope, name, { isConst: statement.kind === 'const', asyncFn });
          }
          if (statement.kind === 'const' && init !== null && declarator.id.type === 'Identifier') {
            Object.assign(scope.names.get(declarator.id.name), { init, scope });
          }
        }
      } else if (statement.type === 'FunctionDeclaration') {
        this.declareName(scope, statement.id.name, { isConst: false, asyncFn: statement.async });
      }
    });
  }

  // A block's statements; function declarations are hoisted to its start.
  statements(list, scope) {
    this.predeclare(list, scope);
    const out = [];
    for (const statement of list) {
      if (statement.type !== 'FunctionDeclaration') continue;
      const entry = scope.names.get(statement.id.name);
      const fn = this.attempt(() => this.nested(statement, () =>
        this.compileFunction(statement, scope, { name: statement.id.name })));
      out.push({ k: 'declare', binding: entry.binding, init: { k: 'function', function: fn }, span: this.span(statement) });
    }
    for (const statement of list) {
      if (statement.type !== 'FunctionDeclaration') this.attempt(() => this.statement(statement, scope, out));
    }
    return out;
  }

  block(node, scope) {
    const inner = new Scope(scope);
    return this.statements(node.type === 'BlockStatement' ? node.body : [node], inner);
  }

  statement(node, scope, out) {
    this.hoisting(out, () => this.nested(node, () => this.statementAtDepth(node, scope, out)));
  }

  // Compiles with `out` as the place where a loop lowered from a call goes
  // (see `hoist`); `out` null: nowhere, as in a loop's test.
  hoisting(out, compile) {
    const saved = this.hoist;
    this.hoist = out === null ? null : { out, impure: 0, branch: 0, reads: 0 };
    try {
      return compile();
    } finally {
      this.hoist = saved;
    }
  }

  statementAtDepth(node, scope, out) {
    const span = this.span(node);
    switch (node.type) {
      case 'VariableDeclaration':
        this.declaration(node, scope, out);
        return;
      case 'ExpressionStatement':
        this.expressionStatement(node.expression, scope, out, span);
        return;
      case 'IfStatement': {
        const ir = { k: 'if', test: this.expr(node.test, scope), then: this.block(node.consequent, scope), span };
        if (node.alternate) ir.else = this.block(node.alternate, scope);
        out.push(ir);
        return;
      }
      case 'WhileStatement':
        out.push(this.inLoop(() => ({
          k: 'while',
          test: this.hoisting(null, () => this.expr(node.test, scope)),
          body: this.block(node.body, scope),
          span,
        })));
        return;
      case 'ForStatement':
        out.push(this.inLoop(() => this.forStatement(node, scope, span)));
        return;
      case 'ForOfStatement':
        out.push(this.inLoop(() => this.forOf(node, scope, span)));
        return;
      case 'LabeledStatement': {
        const body = node.body;
        const loops = { WhileStatement: 1, ForStatement: 1, ForOfStatement: 1 };
        if (!loops[body.type]) throw new Refusal(node, M.labelOnLoop);
        this.pendingLabel = node.label.name;
        this.statement(body, scope, out);
        return;
      }
      case 'BreakStatement':
        out.push(node.label ? { k: 'break', label: node.label.name, span } : { k: 'break', span });
        return;
      case 'ContinueStatement':
        out.push(this.continueStatement(node, span));
        return;
      case 'ReturnStatement': {
        if (this.inlineReturn !== null) {
          this.inlineReturn.returns(node, scope, out, span);
          return;
        }
        const ir = { k: 'return', span };
        if (node.argument) ir.value = this.expr(node.argument, scope);
        out.push(ir);
        return;
      }
      case 'ThrowStatement':
        out.push({ k: 'throw', value: this.expr(node.argument, scope), span });
        return;
      case 'TryStatement':
        out.push(this.tryStatement(node, scope, span));
        return;
      case 'BlockStatement':
        out.push({ k: 'block', body: this.block(node, scope), span });
        return;
      case 'EmptyStatement':
        return;
      case 'DoWhileStatement':
        throw new Refusal(node, M.doWhile);
      case 'ForInStatement':
        throw new Refusal(node, M.forIn);
      case 'SwitchStatement':
        this.switchStatement(node, scope, out, span);
        return;
      case 'ClassDeclaration':
        throw new Refusal(node, M.classes);
      case 'WithStatement':
        throw new Refusal(node, M.withStatement);
      case 'TSEnumDeclaration':
        throw new Refusal(node, M.enumType);
      default:
        if (TYPE_DECLARATIONS.has(node.type)) return;
        throw new Refusal(node, M.unsupported('this statement'));
    }
  }

  declaration(node, scope, out) {
    if (node.kind === 'var') throw new Refusal(node, M.varKind);
    for (const declarator of node.declarations) {
      const span = this.span(declarator);
      if (declarator.id.type === 'Identifier') {
        const ir = { k: 'declare', binding: scope.names.get(declarator.id.name).binding, span };
        if (declarator.init) ir.init = this.expr(declarator.init, scope, declarator.id.name);
        out.push(ir);
        continue;
      }
      const value = declarator.init ? this.expr(declarator.init, scope) : c.undefined();
      this.declarePattern(declarator.id, value, scope, out, span);
    }
  }

  // Declares the names of a destructuring pattern from `value`, reading
  // `value` once: a temporary holds it unless it is a plain variable.
  declarePattern(pattern, value, scope, out, span = this.span(pattern)) {
    switch (pattern.type) {
      case 'Identifier':
        out.push({ k: 'declare', binding: scope.names.get(pattern.name).binding, init: value, span });
        return;
      case 'AssignmentPattern': {
        const held = this.hold(value, out, span);
        const defaulted = {
          k: 'cond',
          test: { k: 'binary', op: 'eq', left: held, right: c.undefined() },
          then: this.expr(pattern.right, scope),
          else: held,
        };
        this.declarePattern(pattern.left, defaulted, scope, out, span);
        return;
      }
      case 'ObjectPattern': {
        const held = this.hold(value, out, span);
        for (const property of pattern.properties) {
          if (property.type === 'RestElement') throw new Refusal(property, M.restElement);
          const member = { k: 'member', object: held, key: keyName(property) };
          this.declarePattern(property.value, member, scope, out, this.span(property));
        }
        return;
      }
      case 'ArrayPattern': {
        const held = this.hold(value, out, span);
        pattern.elements.forEach((element, i) => {
          if (element === null) return;
          if (element.type === 'RestElement') throw new Refusal(element, M.restElement);
          const item = { k: 'index', object: held, index: c.number(i) };
          this.declarePattern(element, item, scope, out, this.span(element));
        });
        return;
      }
      default:
        throw new Refusal(pattern, M.unsupported('this declaration'));
    }
  }

  // A plain variable read as it is; anything else evaluated once into a
  // hidden binding.
  hold(value, out, span) {
    if (value.k === 'binding') return value;
    const binding = this.binding();
    out.push({ k: 'declare', binding, init: value, span });
    return { k: 'binding', binding };
  }

  expressionStatement(expression, scope, out, span) {
    const node = unwrapTypes(expression);
    switch (node.type) {
      case 'AssignmentExpression': {
        const op = node.operator === '=' ? null : COMPOUND[node.operator];
        if (op === undefined) throw new Refusal(node, M.assignOperator(node.operator));
        // `x += …` reads x before the value.
        if (op !== null && this.hoist !== null) this.hoist.reads++;
        const ir = { k: 'assign', target: this.target(node.left, scope), value: this.expr(node.right, scope), span };
        if (op !== null) ir.op = op;
        out.push(ir);
        return;
      }
      case 'UpdateExpression':
        out.push({
          k: 'assign',
          target: this.target(node.argument, scope),
          value: c.number(1),
          op: node.operator === '++' ? 'add' : 'sub',
          span,
        });
        return;
      case 'SequenceExpression':
        for (const item of node.expressions) this.expressionStatement(item, scope, out, span);
        return;
      case 'CallExpression':
        if (this.isPush(node)) {
          this.push(node, scope, out, span);
          return;
        }
        break;
      default:
        break;
    }
    if (this.loopCall(node, scope) !== null) {
      this.lowerLoopCall(node, scope, out);
      return;
    }
    out.push({ k: 'expr', value: this.expr(node, scope), span });
  }

  isPush(call) {
    const callee = unwrapTypes(call.callee);
    return callee.type === 'MemberExpression' && !callee.computed &&
      callee.property.type === 'Identifier' && callee.property.name === 'push';
  }

  // `items.push(a, b)`: the array is evaluated once, the values in order.
  push(call, scope, out, span) {
    const array = this.hold(this.expr(unwrapTypes(call.callee).object, scope), out, span);
    for (const argument of call.arguments) {
      if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spread);
      out.push({ k: 'push', array, value: this.expr(argument, scope), span });
    }
  }

  target(node, scope) {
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
      const ir = this.member(node, scope);
      if (ir.k === 'length') throw new Refusal(node.property, M.unsupported('assigning `length`'));
      if (ir.k === 'cond') throw new Refusal(node.property, M.runtimeKeyAssign);
      return ir;
    }
    throw new Refusal(node, M.assignTarget);
  }

  forStatement(node, scope, span) {
    const loop = new Scope(scope);
    const ir = { k: 'while', span };
    const init = [];
    if (node.init) {
      if (node.init.type === 'VariableDeclaration') {
        if (node.init.kind === 'var') throw new Refusal(node.init, M.varKind);
        this.predeclare([node.init], loop);
        this.hoisting(init, () => this.declaration(node.init, loop, init));
        // Each iteration's closures keep that iteration's values.
        if (node.init.kind === 'let') ir.fresh = true;
      } else {
        this.hoisting(init, () => this.expressionStatement(node.init, loop, init, this.span(node.init)));
      }
    }
    if (init.length > 0) ir.init = init;
    if (node.test) ir.test = this.hoisting(null, () => this.expr(node.test, loop));
    ir.body = this.block(node.body, loop);
    if (node.update) {
      const update = [];
      this.hoisting(update, () => this.expressionStatement(node.update, loop, update, this.span(node.update)));
      ir.update = update;
    }
    return ir;
  }

  forOf(node, scope, span) {
    if (node.await) throw new Refusal(node, M.forAwait);
    const iterable = this.expr(node.right, scope);
    const inner = new Scope(scope);
    const ir = { k: 'for_each', iterable, span };
    const right = unwrapTypes(node.right);
    if (right.type === 'ArrayExpression') ir.bound = right.elements.length;
    const prologue = [];
    if (node.left.type === 'VariableDeclaration') {
      if (node.left.kind === 'var') throw new Refusal(node.left, M.varKind);
      const pattern = node.left.declarations[0].id;
      this.predeclare([node.left], inner);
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
        ir.binding = this.binding();
        this.declarePattern(pattern, { k: 'binding', binding: ir.binding }, inner, prologue);
      }
    } else {
      const target = this.target(node.left, scope);
      if (target.k !== 'binding') throw new Refusal(node.left, M.assignTarget);
      ir.declare = false;
      ir.binding = target.binding;
    }
    ir.body = [...prologue, ...this.block(node.body, inner)];
    return ir;
  }

  tryStatement(node, scope, span) {
    const ir = { k: 'try', body: this.block(node.block, scope), span };
    if (node.handler) {
      const inner = new Scope(scope);
      const handler = {};
      const prologue = [];
      const param = node.handler.param;
      if (param !== null && param.type === 'Identifier') {
        handler.binding = this.declareName(inner, param.name, { isConst: false });
      } else if (param !== null) {
        handler.binding = this.binding();
        for (const n of patternNames(param)) this.declareName(inner, n, { isConst: false });
        this.declarePattern(param, { k: 'binding', binding: handler.binding }, inner, prologue);
      }
      handler.body = [...prologue, ...this.block(node.handler.body, inner)];
      ir.catch = handler;
    }
    if (node.finalizer) ir.finally = this.block(node.finalizer, scope);
    return ir;
  }

  // A loop compiled with its frame on the loop stack; it takes the label of
  // the labelled statement around it, or one a `continue` from a switch
  // inside it needed.
  inLoop(compileLoop) {
    const frame = { label: this.pendingLabel };
    this.pendingLabel = null;
    this.loops.push(frame);
    let ir;
    try {
      ir = compileLoop();
    } finally {
      this.loops.pop();
    }
    if (frame.label !== null) ir.label = frame.label;
    return ir;
  }

  hiddenLabel() {
    return `%${this.nextLabel++}`;
  }

  // A `continue` inside a switch lowered to a loop names its own loop, which
  // would otherwise be the switch.
  continueStatement(node, span) {
    if (node.label) return { k: 'continue', label: node.label.name, span };
    let crossed = false;
    for (let i = this.loops.length - 1; i >= 0; i--) {
      const frame = this.loops[i];
      if (frame.isSwitch) {
        crossed ||= frame.isLoop;
        continue;
      }
      if (!crossed) break;
      frame.label ??= this.hiddenLabel();
      return { k: 'continue', label: frame.label, span };
    }
    return { k: 'continue', span };
  }

  // `switch` as a chain of `===` comparisons. When every case that has
  // statements ends in `break`, `return`, `throw` or `continue` (and breaks
  // nowhere else), it is an `if … else if` chain; otherwise the matching
  // case's number picks where the statements start and fall through, inside
  // a loop run once that `break` leaves.
  switchStatement(node, scope, out, span) {
    const held = this.hold(this.expr(node.discriminant, scope), out, span);
    this.hoist = null;
    const compare = (clause) =>
      ({ k: 'binary', op: 'eq', left: held, right: this.expr(clause.test, scope), span: this.span(clause) });
    const structured = node.cases.every((clause, i) => {
      const body = clause.consequent;
      if (body.length === 0) return true;
      const last = lastOf(body);
      const ends = last !== null && CASE_ENDS.has(last.type);
      if (breaksSwitch(ends ? withoutBreak(body) : body)) return false;
      return ends || i === node.cases.length - 1;
    });
    const frame = { isSwitch: true, isLoop: !structured };
    this.loops.push(frame);
    try {
      if (structured) {
        out.push({ k: 'block', body: this.switchChain(node, scope, compare), span });
      } else {
        out.push(...this.switchFallThrough(node, scope, compare, span));
      }
    } finally {
      this.loops.pop();
    }
  }

  // Cases with no statements join the next one's test; the default's
  // statements are the last `else`.
  switchChain(node, scope, compare) {
    const groups = [];
    let tests = [];
    let isDefault = false;
    for (const clause of node.cases) {
      if (clause.test === null) isDefault = true;
      else tests.push(clause);
      if (clause.consequent.length === 0 && clause !== node.cases[node.cases.length - 1]) continue;
      groups.push({ tests, isDefault, clause });
      tests = [];
      isDefault = false;
    }
    const body = (clause) => {
      const list = clause.consequent;
      return this.statements(list.length > 0 ? withoutBreak(list) : list, new Scope(scope));
    };
    const fallback = groups.find((group) => group.isDefault);
    let chain = fallback ? body(fallback.clause) : null;
    for (let i = groups.length - 1; i >= 0; i--) {
      const group = groups[i];
      if (group.isDefault) continue;
      const test = group.tests.map(compare).reduceRight((right, left) =>
        ({ k: 'logical', op: 'or', left, right }));
      const ir = { k: 'if', test, then: body(group.clause), span: this.span(group.clause) };
      if (chain !== null && chain.length > 0) ir.else = chain;
      chain = [ir];
    }
    return chain ?? [];
  }

  switchFallThrough(node, scope, compare, span) {
    const clauses = node.cases;
    const start = this.binding();
    const startsAt = { k: 'binding', binding: start };
    const fallback = clauses.findIndex((clause) => clause.test === null);
    const setStart = (i) => [{ k: 'assign', target: startsAt, value: c.number(i), span }];
    let chain = setStart(fallback === -1 ? clauses.length : fallback);
    for (let i = clauses.length - 1; i >= 0; i--) {
      if (clauses[i].test === null) continue;
      chain = [{ k: 'if', test: compare(clauses[i]), then: setStart(i), else: chain, span: this.span(clauses[i]) }];
    }
    const body = clauses.map((clause, i) => ({
      k: 'if',
      test: { k: 'binary', op: 'le', left: startsAt, right: c.number(i) },
      then: this.statements(clause.consequent, new Scope(scope)),
      span: this.span(clause),
    }));
    body.push({ k: 'break', span });
    return [
      { k: 'declare', binding: start, span },
      ...chain,
      { k: 'while', body, span },
    ];
  }

  // An expression of the core IR. `name` names a function literal after the
  // variable it initialises.
  expr(node, scope, name) {
    node = unwrapTypes(node);
    const span = this.span(node);
    const ir = this.nested(node, () => this.exprNode(node, scope, name));
    ir.span = span;
    return ir;
  }

  exprNode(node, scope, name) {
    switch (node.type) {
      case 'NumericLiteral':
      case 'StringLiteral':
      case 'BooleanLiteral':
      case 'NullLiteral':
        return constantOf(node);
      case 'TemplateLiteral':
        return this.template(node, scope);
      case 'Identifier':
        if (this.hoist !== null) this.hoist.reads++;
        return this.identifier(node, scope);
      case 'UnaryExpression':
        return this.unary(node, scope);
      case 'BinaryExpression': {
        const op = BINARY[node.operator];
        if (op === undefined) {
          if (node.operator === '==' || node.operator === '!=') {
            throw new Refusal(node, M.looseEquality(node.operator));
          }
          throw new Refusal(node, M.operator(node.operator));
        }
        return { k: 'binary', op, left: this.expr(node.left, scope), right: this.expr(node.right, scope) };
      }
      case 'LogicalExpression':
        return {
          k: 'logical',
          op: LOGICAL[node.operator],
          left: this.expr(node.left, scope),
          right: this.branch(() => this.expr(node.right, scope)),
        };
      case 'ConditionalExpression':
        return {
          k: 'cond',
          test: this.expr(node.test, scope),
          then: this.branch(() => this.expr(node.consequent, scope)),
          else: this.branch(() => this.expr(node.alternate, scope)),
        };
      case 'ObjectExpression':
        return this.object(node, scope);
      case 'ArrayExpression':
        return {
          k: 'array',
          elements: node.elements.map((element) => {
            if (element === null) throw new Refusal(node, M.hole);
            if (element.type === 'SpreadElement') throw new Refusal(element, M.spread);
            return this.expr(element, scope);
          }),
        };
      case 'MemberExpression':
        return this.member(node, scope);
      case 'CallExpression':
        return this.impure(this.call(node, scope, false));
      case 'AwaitExpression': {
        const argument = unwrapTypes(node.argument);
        if (argument.type !== 'CallExpression') throw new Refusal(node, M.awaitTarget);
        return this.impure(this.call(argument, scope, true));
      }
      case 'ArrowFunctionExpression':
      case 'FunctionExpression':
        return { k: 'function', function: this.compileFunction(node, scope, { name: name ?? node.id?.name }) };
      case 'AssignmentExpression':
      case 'UpdateExpression':
        throw new Refusal(node, M.statementOnly);
      case 'SequenceExpression':
        throw new Refusal(node, M.sequence);
      case 'OptionalMemberExpression':
      case 'OptionalCallExpression':
        throw new Refusal(node, M.optionalChain);
      case 'ThisExpression':
        throw new Refusal(node, M.thisValue);
      case 'NewExpression': {
        const made = unwrapTypes(node.callee);
        const global = made.type === 'Identifier' && scope.lookup(made.name) === null ? made.name : null;
        if (global === 'Date') throw new Refusal(node, M.newDate);
        if (global !== null && ERRORS.has(global)) throw new Refusal(node, M.newError(global));
        throw new Refusal(node, M.newExpression);
      }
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

  // `a${x}b` is "a" + x + "b": the leading text, empty or not, makes every
  // `+` a string concatenation.
  template(node, scope) {
    let ir = c.string(node.quasis[0].value.cooked);
    node.expressions.forEach((expression, i) => {
      ir = { k: 'binary', op: 'add', left: ir, right: this.expr(expression, scope), span: this.span(expression) };
      const text = node.quasis[i + 1].value.cooked;
      if (text !== '') ir = { k: 'binary', op: 'add', left: ir, right: c.string(text) };
    });
    return ir;
  }

  identifier(node, scope) {
    const entry = scope.lookup(node.name);
    if (entry === null) {
      switch (node.name) {
        case 'undefined':
          return c.undefined();
        case 'NaN':
          return c.number(NaN);
        case 'Infinity':
          return c.number(Infinity);
        case 'arguments':
          throw new Refusal(node, M.argumentsValue);
        default:
          if (BUILTINS.has(node.name)) throw new Refusal(node, M.builtin(node.name));
          throw new Refusal(node, M.notDefined(node.name));
      }
    }
    switch (entry.kind) {
      case 'var':
        return { k: 'binding', binding: entry.binding };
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

  unary(node, scope) {
    switch (node.operator) {
      case '-': {
        const constant = constantOf(node);
        if (constant !== null) return constant;
        return { k: 'unary', op: 'neg', operand: this.expr(node.argument, scope) };
      }
      case '!':
        return { k: 'unary', op: 'not', operand: this.expr(node.argument, scope) };
      case 'typeof':
        throw new Refusal(node, M.typeofOperator);
      default:
        throw new Refusal(node, M.operator(node.operator));
    }
  }

  object(node, scope) {
    const members = [];
    for (const property of node.properties) {
      if (property.type === 'SpreadElement') throw new Refusal(property, M.spread);
      if (property.type === 'ObjectMethod') {
        if (property.kind !== 'method') throw new Refusal(property, M.accessor);
        const key = keyName(property);
        members.push({
          key,
          value: {
            k: 'function',
            function: this.compileFunction(property, scope, { name: key }),
            span: this.span(property),
          },
        });
        continue;
      }
      const key = keyName(property);
      members.push({ key, value: this.expr(property.value, scope, key) });
    }
    return { k: 'object', members };
  }

  member(node, scope) {
    if (node.property.type === 'PrivateName') throw new Refusal(node.property, M.classes);
    const object = this.expr(node.object, scope);
    if (!node.computed) {
      const key = node.property.name;
      if (key === 'length') {
        if (isString(node.object, scope)) throw new Refusal(node.property, M.stringLength);
        return { k: 'length', value: object };
      }
      return { k: 'member', object, key };
    }
    const property = unwrapTypes(node.property);
    const keys = knownKeys(property, scope);
    if (keys !== null && keys.length === 1) return { k: 'member', object, key: keys[0] };
    // Compiled before it is judged: the judging recurses as deep as the key.
    const index = this.expr(property, scope);
    if (keys !== null) {
      // One comparison per key the name can hold; the last never fails.
      const read = index;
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
    // No instruction reads an object's member by a key known only at run
    // time: index only what may be an array.
    if (isObject(node.object, scope) || isString(property, scope)) throw new Refusal(property, M.runtimeKey);
    return { k: 'index', object, index };
  }

  args(call, scope) {
    return call.arguments.map((argument) => {
      if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spread);
      return this.expr(argument, scope);
    });
  }

  call(node, scope, awaited) {
    const callee = unwrapTypes(node.callee);
    if (callee.type === 'Identifier') {
      const entry = scope.lookup(callee.name);
      if (entry !== null && entry.kind === 'sdk' && DURABLE.has(entry.name)) {
        if (!awaited) throw new Refusal(node, M.mustAwait(callee.name));
        return this.durable(node, entry.name, callee.name, scope);
      }
      if (entry !== null && entry.kind === 'fn') {
        if (entry.async && !awaited) throw new Refusal(node, M.asyncCall(callee.name));
        return { k: 'call', function: entry.id, args: this.args(node, scope) };
      }
      if (entry !== null && entry.kind === 'var') {
        if (entry.asyncFn && !awaited) throw new Refusal(node, M.asyncCall(callee.name));
        return { k: 'call_value', callee: this.expr(callee, scope), args: this.args(node, scope) };
      }
      if (entry !== null && entry.kind === 'const') throw new Refusal(callee, M.notFunction(callee.name));
      // Anything else (a global, an unknown sdk name) is refused by name.
      this.identifier(callee, scope);
    }
    if (callee.type === 'MemberExpression' && !callee.computed &&
        callee.property.type === 'Identifier') {
      return this.methodCall(node, callee, scope, awaited);
    }
    if (callee.type === 'Import' || callee.type === 'Super') {
      throw new Refusal(callee, M.unsupported(`\`${callee.type.toLowerCase()}(…)\``));
    }
    return { k: 'call_value', callee: this.expr(callee, scope), args: this.args(node, scope) };
  }

  methodCall(node, callee, scope, awaited) {
    const object = unwrapTypes(callee.object);
    const name = callee.property.name;
    if (this.loopCall(node, scope) !== null) return this.loopCallIn(node, scope);
    if (object.type === 'Identifier') {
      const entry = scope.lookup(object.name);
      if (entry !== null && entry.kind === 'sdkns') {
        if (!DURABLE.has(name)) throw new Refusal(callee.property, M.sdkUnknown(name));
        const shown = `${object.name}.${name}`;
        if (!awaited) throw new Refusal(node, M.mustAwait(shown));
        return this.durable(node, name, shown, scope);
      }
      if (entry === null && object.name === 'Promise') {
        const kind = { all: 'all', race: 'any' }[name];
        if (kind === undefined) throw new Refusal(callee, M.promiseOther(name));
        if (!awaited) throw new Refusal(node, M.mustAwait(`Promise.${name}`));
        return this.group(node, kind, `Promise.${name}`, scope);
      }
      if (entry === null && object.name === 'Math') return this.math(node, callee, scope);
      if (entry === null && object.name === 'Date') throw new Refusal(callee, M.clock);
      if (entry === null && BUILTINS.has(object.name)) {
        throw new Refusal(object, M.builtin(object.name));
      }
    }
    if (name === 'toFixed') {
      if (node.arguments.length > 1) throw new Refusal(node, M.arity('.toFixed', 'an optional number of digits'));
      const args = [this.expr(object, scope), ...this.args(node, scope)];
      if (args.length === 1) args.push(c.number(0));
      return { k: 'builtin', name: 'to_fixed', args };
    }
    if (ARRAY_METHODS.has(name) && isString(object, scope)) {
      throw new Refusal(callee.property, M.methodHint(name, STRING_HINT));
    }
    if (name === 'push') throw new Refusal(node, M.pushValue);
    const hint = METHOD_HINTS.get(name);
    if (hint !== undefined) throw new Refusal(callee.property, M.methodHint(name, hint));
    throw new Refusal(callee.property, M.method(name));
  }

  // An expression that may run code of the program or change state: a loop
  // lowered from a call after it in the same statement cannot move ahead of it.
  impure(ir) {
    if (this.hoist !== null && ir.k !== 'builtin' && !ir.hoisted) this.hoist.impure++;
    delete ir.hoisted;
    return ir;
  }

  // Whether evaluating a loop call (its receiver, its arguments, its
  // callbacks) changes nothing that the program could have read before it:
  // no call but loop calls, each callback a function literal without calls
  // or assignments.
  quiet(node, scope) {
    const kind = this.loopCall(node, scope);
    if (kind === null) return !changesState(node);
    const takesCallback = kind.array !== undefined && CALLBACK_METHODS.has(kind.array);
    const argumentsQuiet = node.arguments.every((argument, i) => {
      const value = unwrapTypes(argument.type === 'SpreadElement' ? argument.argument : argument);
      if (!takesCallback || i > 0) return this.quiet(value, scope);
      return isFunction(value) && !someNode(value.body, (n) => CHANGES.has(n.type) && !isFunction(n));
    });
    return argumentsQuiet && (kind.math !== undefined || this.quiet(unwrapTypes(unwrapTypes(node.callee).object), scope));
  }

  // An operand that may not run: a loop inside it cannot move out of it.
  branch(compile) {
    if (this.hoist === null) return compile();
    this.hoist.branch++;
    try {
      return compile();
    } finally {
      this.hoist.branch--;
    }
  }

  // A loop lowered from a call goes just before the statement whose
  // expression holds it when nothing that runs before it in that statement
  // can tell: no call or await ran before it, it is not in a branch that may
  // not run, and a variable read before it cannot be changed by it.
  // Anywhere else it goes into a function of its own, called on the spot.
  loopCallIn(node, scope) {
    const hoist = this.hoist;
    if (hoist === null || hoist.impure > 0 || hoist.branch > 0 || (hoist.reads > 0 && !this.quiet(node, scope))) {
      return this.loopCallValue(node, scope);
    }
    return { ...this.lowerLoopCall(node, scope, hoist.out), hoisted: true };
  }

  // A call that lowers to a loop: { array: method } for an array method,
  // { math: 'min' | 'max' } for `Math.min`/`Math.max` over a spread array;
  // null for any other expression.
  loopCall(node, scope) {
    if (node.type !== 'CallExpression') return null;
    const callee = unwrapTypes(node.callee);
    if (callee.type !== 'MemberExpression' || callee.computed || callee.property.type !== 'Identifier') {
      return null;
    }
    const name = callee.property.name;
    const object = unwrapTypes(callee.object);
    if (object.type === 'Identifier' && scope.lookup(object.name) === null) {
      const spread = node.arguments.some((argument) => argument.type === 'SpreadElement');
      return object.name === 'Math' && (name === 'min' || name === 'max') && spread ? { math: name } : null;
    }
    if (!ARRAY_METHODS.has(name) || isString(object, scope)) return null;
    if (object.type === 'Identifier' && scope.lookup(object.name).kind !== 'var') return null;
    return { array: name };
  }

  // A call lowered to a loop inside a larger expression: a function of its
  // own, called on the spot, holds the loop; the array that the chain of
  // calls starts from is its argument, so that an `await` there stays in the
  // entry function.
  loopCallValue(node, scope) {
    const span = this.span(node);
    let base = null;
    if (this.loopCall(node, scope).array) {
      base = node;
      for (;;) {
        const receiver = unwrapTypes(unwrapTypes(base.callee).object);
        if (this.loopCall(receiver, scope)?.array === undefined) break;
        base = receiver;
      }
      base = unwrapTypes(unwrapTypes(base.callee).object);
    }
    const param = this.binding();
    const body = [];
    const saved = [this.loopBase, this.loops, this.inlineReturn];
    this.loopBase = base === null ? null : { node: base, read: { k: 'binding', binding: param } };
    this.loops = [];
    this.inlineReturn = null;
    try {
      const value = this.hoisting(body, () => this.lowerLoopCall(node, scope, body));
      body.push({ k: 'return', value, span });
    } finally {
      [this.loopBase, this.loops, this.inlineReturn] = saved;
    }
    const fn = { name: 'loop', params: base === null ? [] : [{ binding: param }], body, span };
    return {
      k: 'call_value',
      callee: { k: 'function', function: fn, span },
      args: base === null ? [] : [this.expr(base, scope)],
    };
  }

  // Emits the loop of a call to `out` and gives the expression of its value.
  lowerLoopCall(node, scope, out) {
    const kind = this.loopCall(node, scope);
    const span = this.span(node);
    if (kind.math) return this.mathOverSpread(node, kind.math, scope, out, span);
    const receiverNode = unwrapTypes(unwrapTypes(node.callee).object);
    let receiver;
    if (this.loopBase !== null && receiverNode === this.loopBase.node) receiver = this.loopBase.read;
    else if (this.loopCall(receiverNode, scope)?.array) receiver = this.lowerLoopCall(receiverNode, scope, out);
    else receiver = this.expr(receiverNode, scope);
    for (const argument of node.arguments) {
      if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spread);
    }
    const ctx = {
      node, name: kind.array, scope, out, span, args: node.arguments,
      array: this.hold(receiver, out, span),
    };
    if (ctx.name === 'sort' && node.arguments.length === 0) throw new Refusal(node, M.sortDefault);
    const arity = ARRAY_ARITY[ctx.name];
    if (node.arguments.length < arity[0] || node.arguments.length > arity[1]) {
      throw new Refusal(node, M.arity(`.${ctx.name}`, arity[2]));
    }
    return this[`array_${ctx.name}`](ctx);
  }

  // A hidden variable declared in `ctx.out`, read where the value is needed.
  hidden(ctx, init) {
    const binding = this.binding();
    ctx.out.push({ k: 'declare', binding, init, span: ctx.span });
    return { k: 'binding', binding };
  }

  // A value read several times: constants and variables as they are,
  // anything else once into a hidden variable.
  once(ctx, ir) {
    return CONSTANT_KINDS.has(ir.k) ? ir : this.hold(ir, ctx.out, ctx.span);
  }

  // A loop over the elements of `ctx.array` in `ctx.out`, from `from` to
  // the length it had at the start (as JavaScript's array methods walk it).
  // `body(element, index)` gives its statements. `element` names the
  // variable that holds each element, when a callback's parameter can be it.
  eachElement(ctx, { from = 0, element = null }, body) {
    const { span } = ctx;
    const index = { k: 'binding', binding: this.binding() };
    const count = { k: 'binding', binding: this.binding() };
    const item = { k: 'index', object: ctx.array, index };
    const inner = [];
    if (element === DIRECT) {
      inner.push(...body(item, index));
    } else {
      const binding = element ?? this.binding();
      inner.push({ k: 'declare', binding, init: item, span }, ...body({ k: 'binding', binding }, index));
    }
    ctx.out.push({
      k: 'while',
      init: [
        { k: 'declare', binding: index.binding, init: c.number(from), span },
        { k: 'declare', binding: count.binding, init: { k: 'length', value: ctx.array }, span },
      ],
      test: { k: 'binary', op: 'lt', left: index, right: count },
      body: inner,
      update: [{ k: 'assign', target: index, op: 'add', value: c.number(1), span }],
      span,
    });
  }

  // The callback argument of an array method: { direct(i), element(i),
  // apply(args, asStatement) }. A function literal is compiled into the loop
  // itself; any other function is called once per element.
  callback(node, ctx) {
    const fn = unwrapTypes(node);
    if (fn.type === 'ArrowFunctionExpression' || fn.type === 'FunctionExpression') {
      if (fn.async) throw new Refusal(fn, M.asyncCallback(ctx.name));
      if (fn.generator) throw new Refusal(fn, M.generator);
      return this.inlineCallback(fn, ctx);
    }
    let call;
    const entry = fn.type === 'Identifier' ? ctx.scope.lookup(fn.name) : null;
    if (entry?.kind === 'fn') {
      if (entry.async) throw new Refusal(fn, M.asyncCallback(ctx.name));
      call = (args) => ({ k: 'call', function: entry.id, args });
    } else {
      const callee = this.hold(this.expr(node, ctx.scope), ctx.out, ctx.span);
      call = (args) => ({ k: 'call_value', callee, args });
    }
    return {
      direct: () => false,
      element: () => null,
      apply: (args, asStatement) => {
        const value = { ...call(args), span: ctx.span };
        return asStatement ? { statements: [{ k: 'expr', value, span: ctx.span }], value: null }
          : { statements: [], value };
      },
    };
  }

  // A function literal whose parameters are declared from the loop's values
  // and whose body runs in the loop: its value is the expression it returns.
  // A body of statements runs inside a loop that runs once, which its
  // `return` leaves.
  inlineCallback(fn, ctx) {
    const inner = new Scope(ctx.scope);
    const plain = fn.params.map((param) => {
      if (param.type === 'RestElement') throw new Refusal(param, M.restParam);
      if (param.type === 'Identifier') return this.declareName(inner, param.name, { isConst: false });
      for (const name of patternNames(param)) this.declareName(inner, name, { isConst: false });
      return null;
    });
    const { span } = ctx;
    // A parameter read once by a one-expression body that changes nothing
    // is read where the value lives, without a variable of its own.
    const direct = fn.params.map((param) => param.type === 'Identifier' && fn.body.type !== 'BlockStatement' &&
      !changesState(fn.body) && countName(fn.body, param.name) === 1);
    return {
      direct: (i) => direct[i] === true,
      // A parameter the body never assigns can be the loop's own variable.
      element: (i) => (plain[i] !== undefined && plain[i] !== null &&
        !assignsName(fn.body, fn.params[i].name) ? plain[i] : null),
      apply: (args, asStatement) => {
        const statements = [];
        fn.params.forEach((param, i) => {
          const value = args[i] ?? c.undefined();
          if (direct[i]) inner.names.set(param.name, { kind: 'expr', value });
          else if (plain[i] === null) this.declarePattern(param, value, inner, statements, this.span(param));
          else if (value.k !== 'binding' || value.binding !== plain[i]) {
            statements.push({ k: 'declare', binding: plain[i], init: value, span: this.span(param) });
          }
        });
        const body = fn.body;
        if (body.type !== 'BlockStatement') {
          if (!asStatement) return { statements, value: this.hoisting(statements, () => this.expr(body, inner)) };
          this.hoisting(statements, () => this.expressionStatement(body, inner, statements, this.span(body)));
          return { statements, value: null };
        }
        const only = body.body.length === 1 ? body.body[0] : null;
        if (only !== null && only.type === 'ReturnStatement' && only.argument !== null) {
          return { statements, value: this.hoisting(statements, () => this.expr(only.argument, inner)) };
        }
        const result = this.binding();
        const label = this.hiddenLabel();
        statements.push({ k: 'declare', binding: result, span });
        const saved = [this.inlineReturn, this.loops];
        this.inlineReturn = {
          returns: (node, scope, out, at) => {
            const value = node.argument ? this.expr(node.argument, scope) : c.undefined();
            out.push({ k: 'assign', target: { k: 'binding', binding: result }, value, span: at });
            out.push({ k: 'break', label, span: at });
          },
        };
        this.loops = [];
        try {
          const compiled = this.statements(body.body, new Scope(inner));
          statements.push({ k: 'while', label, body: [...compiled, { k: 'break', label, span }], span });
        } finally {
          [this.inlineReturn, this.loops] = saved;
        }
        return { statements, value: { k: 'binding', binding: result } };
      },
    };
  }

  // One callback per element, with (element, index, array) or, for
  // `reduce`, (accumulator, element, index, array).
  withCallback(ctx, each, { first = [], from = 0, asStatement = false } = {}) {
    const cb = this.callback(ctx.args[0], ctx);
    const at = first.length;
    this.eachElement(ctx, { from, element: cb.direct(at) ? DIRECT : cb.element(at) }, (x, i) => {
      const { statements, value } = cb.apply([...first, x, i, ctx.array], asStatement);
      return [...statements, ...each(x, i, value)];
    });
  }

  // As `withCallback`, where the loop hands back the element itself: the
  // callback's parameter is a copy, which the callback may change.
  withElementCallback(ctx, each) {
    const cb = this.callback(ctx.args[0], ctx);
    this.eachElement(ctx, {}, (x, i) => {
      const { statements, value } = cb.apply([x, i, ctx.array], false);
      return [...statements, ...each(x, i, value)];
    });
  }

  array_map(ctx) {
    const result = this.hidden(ctx, { k: 'array', elements: [] });
    this.withCallback(ctx, (x, i, value) => [{ k: 'push', array: result, value, span: ctx.span }]);
    return result;
  }

  array_forEach(ctx) {
    this.withCallback(ctx, () => [], { asStatement: true });
    return c.undefined();
  }

  array_filter(ctx) {
    const result = this.hidden(ctx, { k: 'array', elements: [] });
    this.withElementCallback(ctx, (x, i, value) =>
      [{ k: 'if', test: value, then: [{ k: 'push', array: result, value: x, span: ctx.span }], span: ctx.span }]);
    return result;
  }

  // `some`, `every`, `find`, `findIndex`: the first element whose test
  // decides stops the loop.
  search(ctx, initial, found, negate, withElement) {
    const result = this.hidden(ctx, initial);
    const each = (x, i, value) => [{
      k: 'if',
      test: negate ? { k: 'unary', op: 'not', operand: value } : value,
      then: [
        { k: 'assign', target: result, value: found(x, i), span: ctx.span },
        { k: 'break', span: ctx.span },
      ],
      span: ctx.span,
    }];
    if (withElement) this.withElementCallback(ctx, each);
    else this.withCallback(ctx, each);
    return result;
  }

  array_some(ctx) {
    return this.search(ctx, c.bool(false), () => c.bool(true), false, false);
  }

  array_every(ctx) {
    return this.search(ctx, c.bool(true), () => c.bool(false), true, false);
  }

  array_find(ctx) {
    return this.search(ctx, c.undefined(), (x) => x, false, true);
  }

  array_findIndex(ctx) {
    return this.search(ctx, c.number(-1), (x, i) => i, false, false);
  }

  array_reduce(ctx) {
    const { span } = ctx;
    let from = 0;
    let accumulator;
    if (ctx.args.length === 2) {
      accumulator = this.hidden(ctx, this.expr(ctx.args[1], ctx.scope));
    } else {
      ctx.out.push({
        k: 'if',
        test: { k: 'binary', op: 'eq', left: { k: 'length', value: ctx.array }, right: c.number(0) },
        then: [{ k: 'throw', value: c.string('Reduce of empty array with no initial value'), span }],
        span,
      });
      accumulator = this.hidden(ctx, { k: 'index', object: ctx.array, index: c.number(0) });
      from = 1;
    }
    this.withCallback(ctx, (x, i, value) => [{ k: 'assign', target: accumulator, value, span }],
      { first: [accumulator], from });
    return accumulator;
  }

  array_includes(ctx) {
    // SameValueZero: NaN is found.
    const sought = this.once(ctx, this.expr(ctx.args[0], ctx.scope));
    const result = this.hidden(ctx, c.bool(false));
    const isNaN = sought.k === 'number' && sought.v === 'NaN';
    const known = CONSTANT_KINDS.has(sought.k) && !isNaN;
    const same = (x) => ({ k: 'binary', op: 'eq', left: x, right: sought });
    const notSelf = (x) => ({ k: 'binary', op: 'ne', left: x, right: x });
    let test;
    if (known) test = same;
    else if (isNaN) test = notSelf;
    else {
      const soughtNaN = this.hidden(ctx, notSelf(sought));
      test = (x) => ({ k: 'logical', op: 'or', left: same(x), right: { k: 'logical', op: 'and', left: soughtNaN, right: notSelf(x) } });
    }
    this.eachElement(ctx, {}, (x) => [{
      k: 'if',
      test: test(x),
      then: [{ k: 'assign', target: result, value: c.bool(true), span: ctx.span }, { k: 'break', span: ctx.span }],
      span: ctx.span,
    }]);
    return result;
  }

  array_indexOf(ctx) {
    const sought = this.once(ctx, this.expr(ctx.args[0], ctx.scope));
    const result = this.hidden(ctx, c.number(-1));
    this.eachElement(ctx, {}, (x, i) => [{
      k: 'if',
      test: { k: 'binary', op: 'eq', left: x, right: sought },
      then: [{ k: 'assign', target: result, value: i, span: ctx.span }, { k: 'break', span: ctx.span }],
      span: ctx.span,
    }]);
    return result;
  }

  // Elements joined by the separator; undefined and null add nothing.
  array_join(ctx) {
    const { span } = ctx;
    let separator = c.string(',');
    if (ctx.args.length === 1) {
      const given = this.expr(ctx.args[0], ctx.scope);
      separator = given.k === 'undefined' ? separator : CONSTANT_KINDS.has(given.k) ? given
        : this.hidden(ctx, { k: 'cond', test: { k: 'binary', op: 'eq', left: given, right: c.undefined() }, then: separator, else: given });
    }
    const result = this.hidden(ctx, c.string(''));
    const before = this.hidden(ctx, c.string(''));
    this.eachElement(ctx, {}, (x) => [
      { k: 'assign', target: result, op: 'add', value: before, span },
      { k: 'assign', target: result, op: 'add', value: { k: 'logical', op: 'nullish', left: x, right: c.string('') }, span },
      { k: 'assign', target: before, value: separator, span },
    ]);
    return result;
  }

  // A bound of `slice`, from 0 to the length: negative counts from the end,
  // fractions are cut toward 0, NaN is 0.
  sliceBound(ctx, node, length, missing) {
    const { span } = ctx;
    const out = ctx.out;
    const constant = node === undefined ? c.undefined() : constantOf(node);
    if (constant !== null && constant.k === 'undefined') return this.hidden(ctx, missing);
    const clampLow = (b) => ({ k: 'if', test: { k: 'binary', op: 'lt', left: b, right: c.number(0) }, then: [{ k: 'assign', target: b, value: c.number(0), span }], span });
    const clampHigh = (b) => ({ k: 'if', test: { k: 'binary', op: 'gt', left: b, right: length }, then: [{ k: 'assign', target: b, value: length, span }], span });
    if (constant !== null && constant.k === 'number' && Number.isInteger(constant.v)) {
      if (constant.v >= 0) {
        const b = this.hidden(ctx, constant);
        out.push(clampHigh(b));
        return b;
      }
      const b = this.hidden(ctx, { k: 'binary', op: 'add', left: length, right: constant });
      out.push(clampLow(b));
      return b;
    }
    const b = this.hidden(ctx, this.expr(node, ctx.scope));
    const fraction = { k: 'binding', binding: this.binding() };
    out.push(
      { k: 'if', test: { k: 'binary', op: 'eq', left: b, right: c.undefined() }, then: [{ k: 'assign', target: b, value: missing, span }], span },
      { k: 'declare', binding: fraction.binding, init: { k: 'binary', op: 'rem', left: b, right: c.number(1) }, span },
      { k: 'if', test: { k: 'binary', op: 'eq', left: fraction, right: fraction }, then: [{ k: 'assign', target: b, op: 'sub', value: fraction, span }], span },
      {
        k: 'if',
        test: { k: 'binary', op: 'lt', left: b, right: c.number(0) },
        then: [{ k: 'assign', target: b, op: 'add', value: length, span }, clampLow(b)],
        else: [{
          k: 'if',
          test: { k: 'binary', op: 'ne', left: b, right: b },
          then: [{ k: 'assign', target: b, value: c.number(0), span }],
          else: [clampHigh(b)],
          span,
        }],
        span,
      },
    );
    return b;
  }

  array_slice(ctx) {
    const { span } = ctx;
    const length = this.hidden(ctx, { k: 'length', value: ctx.array });
    const start = this.sliceBound(ctx, ctx.args[0], length, c.number(0));
    const end = ctx.args.length < 2 ? length : this.sliceBound(ctx, ctx.args[1], length, length);
    const result = this.hidden(ctx, { k: 'array', elements: [] });
    ctx.out.push({
      k: 'while',
      test: { k: 'binary', op: 'lt', left: start, right: end },
      body: [
        { k: 'push', array: result, value: { k: 'index', object: ctx.array, index: start }, span },
        { k: 'assign', target: start, op: 'add', value: c.number(1), span },
      ],
      span,
    });
    return result;
  }

  // Arrays joined into a new one: each argument must be an array.
  array_concat(ctx) {
    const { span } = ctx;
    const parts = [ctx.array, ...ctx.args.map((argument) => {
      const node = unwrapTypes(argument);
      if (node.type === 'ArrayExpression') return { literal: this.expr(node, ctx.scope).elements };
      return this.once(ctx, this.expr(argument, ctx.scope));
    })];
    const result = this.hidden(ctx, { k: 'array', elements: [] });
    for (const part of parts) {
      if (part.literal) {
        for (const value of part.literal) ctx.out.push({ k: 'push', array: result, value, span });
        continue;
      }
      const binding = this.binding();
      ctx.out.push({
        k: 'for_each', binding, declare: true, iterable: part, span,
        body: [{ k: 'push', array: result, value: { k: 'binding', binding }, span }],
      });
    }
    return result;
  }

  // A stable insertion sort in place, by the comparator's sign.
  array_sort(ctx) {
    const { span } = ctx;
    const comparator = unwrapTypes(ctx.args[0]);
    if (this.source.slice(comparator.start, comparator.end).includes('localeCompare')) {
      throw new Refusal(comparator, M.sortByString);
    }
    const cb = this.callback(ctx.args[0], ctx);
    const array = ctx.array;
    const count = this.hidden(ctx, { k: 'length', value: array });
    const i = { k: 'binding', binding: this.binding() };
    const j = { k: 'binding', binding: this.binding() };
    // The element being placed is the comparator's second argument as it is.
    const held = { k: 'binding', binding: cb.element(1) ?? this.binding() };
    const next = { k: 'binary', op: 'add', left: j, right: c.number(1) };
    const { statements, value } = cb.apply([{ k: 'index', object: array, index: j }, held], false);
    // The element compared is the one that moves up, when the comparator keeps it as it is.
    const moved = cb.element(0) !== null && !cb.direct(0) ? { k: 'binding', binding: cb.element(0) }
      : { k: 'index', object: array, index: j };
    ctx.out.push({
      k: 'while',
      init: [{ k: 'declare', binding: i.binding, init: c.number(1), span }],
      test: { k: 'binary', op: 'lt', left: i, right: count },
      body: [
        { k: 'declare', binding: held.binding, init: { k: 'index', object: array, index: i }, span },
        { k: 'declare', binding: j.binding, init: { k: 'binary', op: 'sub', left: i, right: c.number(1) }, span },
        {
          k: 'while',
          test: { k: 'binary', op: 'ge', left: j, right: c.number(0) },
          body: [
            ...statements,
            {
              k: 'if',
              test: { k: 'binary', op: 'gt', left: value, right: c.number(0) },
              then: [
                { k: 'assign', target: { k: 'index', object: array, index: next }, value: moved, span },
                { k: 'assign', target: j, op: 'sub', value: c.number(1), span },
              ],
              else: [{ k: 'break', span }],
              span,
            },
          ],
          span,
        },
        { k: 'assign', target: { k: 'index', object: array, index: next }, value: held, span },
      ],
      update: [{ k: 'assign', target: i, op: 'add', value: c.number(1), span }],
      span,
    });
    return array;
  }

  // `Math.min(a, ...list)`: each value folded into the running result.
  mathOverSpread(node, name, scope, out, span) {
    const ctx = { span, out };
    const result = this.hidden(ctx, c.number(name === 'min' ? Infinity : -Infinity));
    const fold = (value) => ({ k: 'assign', target: result, value: { k: 'builtin', name, args: [result, value], span }, span });
    for (const argument of node.arguments) {
      if (argument.type !== 'SpreadElement') {
        this.refuseStringArgument(argument, name, scope);
        out.push(fold(this.expr(argument, scope)));
        continue;
      }
      const list = unwrapTypes(argument.argument);
      const iterable = this.loopCall(list, scope) !== null ? this.lowerLoopCall(list, scope, out) : this.expr(list, scope);
      const binding = this.binding();
      const ir = { k: 'for_each', binding, declare: true, iterable, span, body: [fold({ k: 'binding', binding })] };
      if (list.type === 'ArrayExpression') ir.bound = list.elements.length;
      out.push(ir);
    }
    return result;
  }

  // `Math.round(x)` and its kin as the back end's shared helpers.
  math(node, callee, scope) {
    const name = callee.property.name;
    if (name === 'random') throw new Refusal(callee, M.random);
    if (!MATH.has(name)) throw new Refusal(callee, M.mathOther(name));
    for (const argument of node.arguments) {
      if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spread);
    }
    if (name === 'min' || name === 'max') {
      for (const argument of node.arguments) this.refuseStringArgument(argument, name, scope);
      const args = this.args(node, scope);
      // Math.min() is Infinity, and Math.min(x) is x made a number.
      const none = c.number(name === 'min' ? Infinity : -Infinity);
      if (args.length === 0) return none;
      if (args.length === 1) args.push(none);
      return args.slice(1).reduce((left, right) => ({ k: 'builtin', name, args: [left, right] }), args[0]);
    }
    if (node.arguments.length !== 1) throw new Refusal(node, M.arity(`Math.${name}`, 'one number'));
    return { k: 'builtin', name, args: this.args(node, scope) };
  }

  refuseStringArgument(argument, name, scope) {
    if (isString(argument, scope)) throw new Refusal(argument, M.minMaxString(name));
  }

  group(node, kind, shown, scope) {
    const list = node.arguments.length === 1 ? unwrapTypes(node.arguments[0]) : null;
    if (list === null || list.type !== 'ArrayExpression') {
      throw new Refusal(node, M.groupArgument(shown));
    }
    const ops = list.elements.map((element) => {
      if (element === null) throw new Refusal(list, M.hole);
      const op = unwrapTypes(element);
      if (op.type === 'AwaitExpression') throw new Refusal(op, M.groupAwait(shown));
      const durable = op.type === 'CallExpression' ? this.durableCallee(op, scope) : null;
      if (durable === null) throw new Refusal(op, M.groupElement(shown));
      const ir = this.durable(op, durable.name, durable.shown, scope);
      ir.span = this.span(op);
      return ir;
    });
    return { k: kind, ops };
  }

  // The durable operation a call names, or null.
  durableCallee(call, scope) {
    const callee = unwrapTypes(call.callee);
    if (callee.type === 'Identifier') {
      const entry = scope.lookup(callee.name);
      if (entry !== null && entry.kind === 'sdk' && DURABLE.has(entry.name)) {
        return { name: entry.name, shown: callee.name };
      }
    }
    if (callee.type === 'MemberExpression' && !callee.computed &&
        callee.object.type === 'Identifier' && callee.property.type === 'Identifier') {
      const entry = scope.lookup(callee.object.name);
      if (entry !== null && entry.kind === 'sdkns' && DURABLE.has(callee.property.name)) {
        return { name: callee.property.name, shown: `${callee.object.name}.${callee.property.name}` };
      }
    }
    return null;
  }

  durable(node, name, shown, scope) {
    const args = node.arguments;
    for (const argument of args) {
      if (argument.type === 'SpreadElement') throw new Refusal(argument, M.spread);
    }
    const expect = (ok, what) => {
      if (!ok) throw new Refusal(node, M.arity(shown, what));
    };
    switch (name) {
      case 'effect':
        expect(args.length === 2 || args.length === 3, 'a key, a callback and an optional input');
        return this.effect(node, scope);
      case 'sleep':
        expect(args.length === 1, 'one argument: the duration in milliseconds');
        return { k: 'sleep', until: this.expr(args[0], scope) };
      case 'sleepUntil':
        expect(args.length === 1, 'one argument: the time in milliseconds since 1970');
        return { k: 'sleep', until: this.expr(args[0], scope) };
      case 'waitForEvent':
        expect(args.length === 1, 'one argument: the event name');
        return { k: 'wait', event: this.expr(args[0], scope) };
      default:
        expect(args.length >= 1, 'the program name, then its arguments');
        return {
          k: 'invoke',
          program: this.expr(args[0], scope),
          args: args.slice(1).map((argument) => this.expr(argument, scope)),
        };
    }
  }

  effect(node, scope) {
    const [keyNode, callbackNode, inputNode] = node.arguments;
    const key = constantOf(keyNode);
    if (key === null || key.k !== 'string') throw new Refusal(keyNode, M.effectKey);
    const callback = unwrapTypes(callbackNode);
    if (callback.type !== 'ArrowFunctionExpression' && callback.type !== 'FunctionExpression') {
      throw new Refusal(callbackNode, M.effectCallback);
    }
    if (callback.generator) throw new Refusal(callback, M.generator);
    if (callback.params.length > 1) throw new Refusal(callback.params[1], M.effectParams);
    const analysed = analyzeCallback(callback, this.source);
    for (const identifier of analysed.free) {
      if (scope.lookup(identifier.name) !== null) {
        throw new Refusal(identifier, M.effectCapture(identifier.name));
      }
    }
    this.addEffect(key.v, analysed.source, callback);
    const ir = { k: 'effect', key: c.string(key.v) };
    if (inputNode !== undefined) ir.input = this.expr(inputNode, scope);
    return ir;
  }

  // One callback per key: the runtime finds an effect by its key alone.
  addEffect(key, source, node) {
    const known = this.effectsByKey.get(key);
    if (known !== undefined) {
      if (known.source !== source) throw new Refusal(node, M.effectTwice(key, known.line));
      return;
    }
    const id = createHash('sha256')
      .update(`${this.programId}\u0000${key}\u0000${source}`)
      .digest('hex');
    this.effectsByKey.set(key, { source, line: node.loc.start.line });
    this.effects.push({ key, id, source });
  }
}

// "file:line:column: message" for a refusal or a parse error.
function located(columns, file, error) {
  if (error instanceof Refusal) {
    const { node } = error;
    return `${file}:${node.loc.start.line}:${columns.of(node.start, node.loc.start.column)}: ${error.message}`;
  }
  const offset = error.loc.index ?? error.pos;
  const message = error.message.replace(/ \(\d+:\d+\)$/, '');
  return `${file}:${error.loc.line}:${columns.of(offset, error.loc.column)}: ${message}`;
}

// Every refusal of a file, in source order: the first names the error's
// place, the others follow one per line.
function refusalText(source, file, refusals) {
  const columns = new Columns(source);
  const ordered = [...refusals].sort((a, b) => a.node.start - b.node.start);
  const lines = [...new Set(ordered.map((refusal) => located(columns, file, refusal)))];
  const shown = lines.slice(0, 1 + MAX_MORE_REFUSALS);
  if (lines.length > shown.length) shown.push(M.moreRefusals(lines.length - shown.length));
  return shown.join('\n');
}

// A refusal at a source offset that no node marks.
function refusalAt(source, offset, message) {
  let line = 1;
  let lineStart = 0;
  for (let i = source.indexOf('\n'); i !== -1 && i < offset; i = source.indexOf('\n', i + 1)) {
    line++;
    lineStart = i + 1;
  }
  return new Refusal({ start: offset, loc: { start: { line, column: offset - lineStart } } }, message);
}

function parses(text, isTs) {
  try {
    parse(text, { sourceType: 'module', plugins: isTs ? ['typescript'] : [] });
  } catch (error) {
    if (error instanceof RangeError) return false;
  }
  return true;
}

// The parser runs out of stack inside a construct nested thousands deep:
// the shortest start of the source that does so ends there. A prefix is
// searched for by doubling, then halving, so the cost follows the offset.
function tooDeepAt(source, isTs) {
  let good = 0;
  let bad = Math.min(source.length, 4096);
  while (bad < source.length && parses(source.slice(0, bad), isTs)) {
    good = bad;
    bad = Math.min(source.length, bad * 2);
  }
  while (bad - good > 1) {
    const middle = Math.floor((good + bad) / 2);
    if (parses(source.slice(0, middle), isTs)) good = middle;
    else bad = middle;
  }
  return refusalAt(source, Math.max(0, bad - 1), M.tooDeep);
}

// The core IR of one program, or the text of its refusals.
function frontEndOf(source, filename, programId) {
  const bytes = Buffer.byteLength(source, 'utf8');
  if (bytes > MAX_SOURCE_BYTES) {
    return { ok: false, error: `${filename}:1:1: ${M.tooLarge(bytes)}` };
  }
  const front = new FrontEnd(source, filename, programId);
  try {
    return { ok: true, ...front.compile() };
  } catch (error) {
    if (error instanceof Refusals) return { ok: false, error: refusalText(source, filename, error.refusals) };
    if (error instanceof Refusal) return { ok: false, error: refusalText(source, filename, [error]) };
    if (error instanceof SyntaxError && error.loc) {
      return { ok: false, error: located(new Columns(source), filename, error) };
    }
    if (error instanceof RangeError) {
      return { ok: false, error: refusalText(source, filename, [tooDeepAt(source, front.isTs)]) };
    }
    throw error;
  }
}

// Compiles one program: { ok, artifactJson, artifactHash, effects } or
// { ok: false, error } naming the file, line and column.
export async function compileProgram({ source, filename, programId }) {
  const front = frontEndOf(source, filename, programId);
  if (!front.ok) return front;
  const back = await runBackend(JSON.stringify(front.ir), filename);
  if (!back.ok) return back;
  let artifactHash = '';
  try {
    const hash = parseArtifact(back.artifact).envelope.artifact_hash;
    if (typeof hash === 'string') artifactHash = hash;
  } catch {
    // The artifact is judged by discovery; a missing hash stays empty.
  }
  return { ok: true, artifactJson: back.artifact, artifactHash, effects: front.effects };
}

// For tests and tools: the core IR of a program, or a refusal.
export function frontEnd({ source, filename, programId }) {
  return frontEndOf(source, filename, programId);
}
