// The front end of "ts.subset.v1": parses a TypeScript or JavaScript program,
// resolves every name, refuses what the subset leaves out (naming line and
// column) and writes the core IR that the shared back end lowers to an
// artifact. SUBSET.md beside this folder lists what is accepted.

import { createHash } from 'node:crypto';
import { parse } from '@babel/parser';

import { runBackend } from './backend.mjs';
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
  moduleConst: 'a top-level constant must be a plain number, string, boolean or null: ' +
    'compute other values inside a function (the entry, or a helper that returns it)',
  moduleConstFunction: (name) =>
    'a top-level constant must be a plain number, string, boolean or null: ' +
    `declare a function instead (\`function ${name}(…) { … }\`)`,
  moduleExportFrom: 're-exports are not supported',
  enumType: 'enums are not supported: use constants',
  namespaceType: 'namespaces are not supported',
  varKind: '`var` is not supported: use `let` or `const`',
  classes: 'classes are not supported',
  doWhile: '`do … while` is not supported: use `while`',
  forIn: '`for … in` is not supported: the engine cannot list an object\'s keys',
  forAwait: '`for await` is not supported',
  switchStatement: '`switch` is not supported: use `if … else`',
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
  newExpression: '`new` is not supported',
  regex: 'regular expressions are not supported',
  bigint: 'BigInt literals are not supported',
  taggedTemplate: 'tagged templates are not supported',
  typeofOperator: '`typeof` is not supported',
  unsupported: (what) => `${what} is not supported`,
};

// What to write instead of a method call the engine has no counterpart for.
const LOOP_HINT = 'use a `for … of` loop, or compute it in an effect';
const STRING_HINT = 'compute it in an effect, where strings have their methods';
const NUMBER_HINT = 'format the number in an effect, or show it whole with a template literal';
const SHRINK_HINT = 'arrays only grow, with `push`: build a new array in a loop, or compute it ' +
  'in an effect';
const METHOD_HINTS = new Map([
  ...['map', 'filter', 'forEach', 'reduce', 'reduceRight', 'some', 'every', 'find', 'findIndex',
    'findLast', 'findLastIndex', 'includes', 'indexOf', 'lastIndexOf', 'join', 'flat', 'flatMap',
    'slice', 'concat', 'entries', 'keys', 'values', 'fill', 'at']
    .map((name) => [name, LOOP_HINT]),
  ...['toUpperCase', 'toLowerCase', 'trim', 'trimStart', 'trimEnd', 'padStart', 'padEnd', 'split',
    'replace', 'replaceAll', 'startsWith', 'endsWith', 'substring', 'substr', 'charAt',
    'charCodeAt', 'codePointAt', 'repeat', 'match', 'matchAll', 'search', 'localeCompare',
    'normalize'].map((name) => [name, STRING_HINT]),
  ...['toFixed', 'toPrecision', 'toExponential', 'toLocaleString']
    .map((name) => [name, NUMBER_HINT]),
  ...['pop', 'shift', 'unshift', 'splice', 'sort', 'reverse', 'copyWithin']
    .map((name) => [name, SHRINK_HINT]),
  ['toString', 'use a template literal (`${value}`) or `\'\' + value`'],
  ['then', 'use `await`'],
  ['catch', 'use `await` inside `try … catch`'],
  ['finally', 'use `await` inside `try … finally`'],
]);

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
    this.refusals = [];
    this.depth = 0;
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

  // A function definition of the core IR: parameters, then the body.
  compileFunction(node, outer, { entry = false, name = 'anonymous' } = {}) {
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
    this.nested(node, () => this.statementAtDepth(node, scope, out));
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
        out.push({ k: 'while', test: this.expr(node.test, scope), body: this.block(node.body, scope), span });
        return;
      case 'ForStatement':
        out.push(this.forStatement(node, scope, span));
        return;
      case 'ForOfStatement':
        out.push(this.forOf(node, scope, span));
        return;
      case 'LabeledStatement': {
        const body = node.body;
        const loops = { WhileStatement: 1, ForStatement: 1, ForOfStatement: 1 };
        if (!loops[body.type]) throw new Refusal(node, M.labelOnLoop);
        const loop = [];
        this.statement(body, scope, loop);
        loop[0].label = node.label.name;
        out.push(...loop);
        return;
      }
      case 'BreakStatement':
      case 'ContinueStatement': {
        const ir = { k: node.type === 'BreakStatement' ? 'break' : 'continue', span };
        if (node.label) ir.label = node.label.name;
        out.push(ir);
        return;
      }
      case 'ReturnStatement': {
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
        throw new Refusal(node, M.switchStatement);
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
        this.declaration(node.init, loop, init);
        // Each iteration's closures keep that iteration's values.
        if (node.init.kind === 'let') ir.fresh = true;
      } else {
        this.expressionStatement(node.init, loop, init, this.span(node.init));
      }
    }
    if (init.length > 0) ir.init = init;
    if (node.test) ir.test = this.expr(node.test, loop);
    ir.body = this.block(node.body, loop);
    if (node.update) {
      const update = [];
      this.expressionStatement(node.update, loop, update, this.span(node.update));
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
          right: this.expr(node.right, scope),
        };
      case 'ConditionalExpression':
        return {
          k: 'cond',
          test: this.expr(node.test, scope),
          then: this.expr(node.consequent, scope),
          else: this.expr(node.alternate, scope),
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
        return this.call(node, scope, false);
      case 'AwaitExpression': {
        const argument = unwrapTypes(node.argument);
        if (argument.type !== 'CallExpression') throw new Refusal(node, M.awaitTarget);
        return this.call(argument, scope, true);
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
      case 'NewExpression':
        throw new Refusal(node, M.newExpression);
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
      if (key === 'length') return { k: 'length', value: object };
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
      if (entry === null && BUILTINS.has(object.name)) {
        throw new Refusal(object, M.builtin(object.name));
      }
    }
    if (name === 'push') throw new Refusal(node, M.pushValue);
    const hint = METHOD_HINTS.get(name);
    if (hint !== undefined) throw new Refusal(callee.property, M.methodHint(name, hint));
    throw new Refusal(callee.property, M.method(name));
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
    const hash = JSON.parse(back.artifact).envelope.artifact_hash;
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
