// Every text the front end refuses a construct with, and the hints that name
// what to write instead.

export const SDK = '@norvane/sdk';
// Deepest nesting of statements and expressions compiled; the parser and the
// compiler recurse once per level.
export const MAX_DEPTH = 200;

// Where work the engine cannot do goes: an effect, which only the entry
// function may call, and which receives what the program passes it.
const EFFECT = 'an effect of the entry function';

// Names in backticks, as a sentence lists them: `a`, `b` and `c`.
function listed(names) {
  const shown = names.map((name) => `\`${name}\``);
  return shown.length === 1 ? shown[0] : `${shown.slice(0, -1).join(', ')} and ${shown[shown.length - 1]}`;
}

export const M = {
  noEntry: 'the program needs an entry: `export default async function name(input) { … }`',
  entryNotAsync: 'the entry function must be async',
  entryKind: 'the default export must be the async entry function',
  generator: 'generator functions are not supported',
  importFrom: (from) => `only '${SDK}' may be imported, not '${from}'`,
  importDefault: `'${SDK}' has no default export: import its functions by name`,
  sdkUnknown: (name) => `'${SDK}' has no \`${name}\` that programs can use`,
  sdkValue: (name) => `\`${name}\` is a durable operation: call it with \`await ${name}(…)\``,
  sdkNamespace: (name) => `\`${name}\` is the '${SDK}' namespace: call its functions, as in \`${name}.effect(…)\``,
  topLevel: 'only imports, functions (declared, or held by a `const`), error classes, types and constants of ' +
    'plain values may stand at the top level',
  moduleConst: 'a top-level constant must be a plain value (numbers, strings, booleans, null, ' +
    'arrays and objects of them, arithmetic, earlier constants): compute other values inside a ' +
    'function (the entry, or a helper that returns it)',
  assignModuleConst: (name) => `\`${name}\` is a top-level constant and cannot be assigned: copy ` +
    `it into a \`let\` inside the function (\`let ${name.toLowerCase()} = ${name};\`)`,
  moduleExportFrom: 're-exports are not supported',
  enumType: 'enums are not supported: use constants',
  namespaceType: 'namespaces are not supported',
  varKind: '`var` is not supported: use `let` or `const`',
  classes: 'classes are not supported: use object literals and functions (an error class extends `Error`)',
  doWhile: '`do … while` is not supported: use `while`',
  forIn: '`for … in` is not supported: the engine cannot list an object\'s keys; loop over the names ' +
    'written out, as in `for (const k of [\'a\', \'b\'])`, and read `o[k]`',
  forAwait: '`for await` is not supported',
  labelOnLoop: 'a label may only name a loop',
  withStatement: '`with` is not supported',
  spread: 'spreading (`...`) is not supported',
  computedKey: 'computed keys are not supported',
  accessor: 'getters and setters are not supported',
  hole: 'array holes are not supported',
  looseEquality: (op) => `\`${op}\` is not supported: use \`${op}=\``,
  operator: (op) => `the operator \`${op}\` is not supported`,
  assignOperator: (op) => `the assignment \`${op}\` is not supported`,
  assignTarget: 'only a variable, a member or an index can be assigned: destructuring assignment is not supported',
  assignConst: (name) => `\`${name}\` is a constant`,
  assignNotVariable: (name) => `\`${name}\` is not a variable`,
  statementOnly: 'assignments and `++`/`--` are statements here: write them on their own',
  sequence: 'the comma operator is not supported',
  notDefined: (name) => `\`${name}\` is not defined`,
  builtin: (name) =>
    `\`${name}\` is not available in programs: the engine has no built-in library; compute it in ${EFFECT}`,
  method: (name) =>
    `method calls are not supported (\`.${name}(…)\`): use a loop, or compute it in ${EFFECT}`,
  methodHint: (name, hint) => `\`.${name}(…)\` is not available in programs: ${hint}`,
  // `what`: the object's source text in backticks, or words that name it.
  runtimeKey: (what, typed) => `${what} is read by a key ` +
    'known only at run time, and the engine reads a member only by a name the compiler can see: ' +
    (typed ? 'list its names in its type (`{ eu: number; us: number }`), give the key a type that lists ' +
      'its values (`\'eu\' | \'us\'`), or '
      : 'compare the key with each name (`key === \'eu\' ? o.eu : …`), or ') +
    `read it in ${EFFECT}, which receives what you pass it`,
  runtimeKeyAssign: (what, typed) => `${what} is given a ` +
    'member by a key known only at run time, and the engine sets a member only by a name the compiler can ' +
    'see: ' + (typed ? 'give the key a type that lists its values (`\'open\' | \'closed\'`), or '
      : 'compare the key with each name (`if (key === \'open\') o.open = …`), or ') +
    'keep `{ key, value }` entries in an array and find one with `.find((e) => e.key === key)`',
  textIndex: 'text cannot be indexed here: the engine has no string operations but `+`, `===` and ' +
    `template literals; compute it in ${EFFECT}, where strings have their methods`,
  numbersOnly: (op, what, kind) => `\`${op}\` computes with numbers only, and ${what} is ${kind}` +
    (kind === 'text' ? ', which the engine cannot read as a number: make it a number before it is sent, ' +
      `or in ${EFFECT} (\`Number(s)\` there)` : ''),
  compareText: (op, what) => `\`${op}\` compares numbers only here, and ${what} is text, which the ` +
    `engine cannot order: compare or sort text in ${EFFECT}, which receives what you pass it ` +
    '(`===` compares text anywhere)',
  objectText: (what) => `${what} is an object, which JavaScript writes as \`[object Object]\`: name ` +
    'the members to show',
  forOfText: `\`for … of\` over text walks its characters, which the engine cannot: compute it in ${EFFECT}`,
  forOfObject: (what) => `\`for … of\` walks arrays, and ${what} is an object: loop over its names written ` +
    'out (`for (const k of [\'a\', \'b\'])`) and read `o[k]`',
  spreadText: `spreading text walks its characters, which the engine cannot: compute it in ${EFFECT}`,
  spreadNotArray: (what) => `only an array spreads into an array, and ${what} is an object`,
  // `typed`: the file has types, which can list the names.
  unlistedMembers: (what, typed) => `the members of ${what} cannot be listed: the engine copies a member ` +
    'only by a name the compiler can see; ' + (typed ? 'list them in its type (`{ id: string; total: ' +
      'number }`), or ' : '') + 'write the members out (`{ id: o.id, total: o.total }`)',
  spreadCall: 'spreading (`...`) into a call is not supported: pass the elements one by one',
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
    `built-in objects (dates, maps) in ${EFFECT}`,
  newError: (name) => `\`new ${name}(…)\` may only be thrown here, as in \`throw new ${name}(…)\`: ` +
    'the engine keeps an error as its message',
  errorClassValue: (name) => `\`${name}\` is an error class: throw one with \`throw new ${name}(…)\``,
  errorClassBase: (name) => 'an error class may only extend `Error`, `TypeError`, `RangeError` or an ' +
    `error class declared above it, not \`${name}\`; build other values with object literals and functions`,
  errorClassMember: 'an error class may only have a constructor that calls `super(message)` and sets ' +
    '`this.name`: the engine keeps an error as its message',
  errorClassNested: 'declare error classes at the top level',
  caughtError: (name, line) => `\`${name}\` may hold an error object (thrown on line ${line}), which the ` +
    `engine keeps as its message: read \`${name}.message\`, or rethrow it with \`throw ${name}\``,
  caughtErrorPattern: (line) => 'this `catch` may receive an error object (thrown on line ' +
    `${line}), which the engine keeps as its message: name it, as in \`catch (e)\`, and read \`e.message\``,
  // `name` is null for a destructured `catch`, which must name the value to read its message.
  caughtMixed: (name, errorLine, valueLine) => `${name === null ? 'the caught value' : `\`${name}\``} may hold ` +
    `an error object (thrown on line ${errorLine}), which the engine keeps as its message, or a value ` +
    `that is no error (thrown on line ${valueLine}): throw an error there too, as in ` +
    `\`throw new Error('…')\`, and ${name === null ? 'name it, as in `catch (e)`, and ' : ''}read ` +
    `\`${name ?? 'e'}.message\``,
  messageOfValue: (name, line) => `\`${name}.message\` reads an error's message, but this \`catch\` may ` +
    `also receive a value that is no error (thrown on line ${line}): throw an error there, as in ` +
    '`throw new Error(\'…\')`',
  instanceofOther: '`instanceof` applies only to what a `catch` received and an error class, as in ' +
    '`e instanceof NotFoundError`',
  instanceofUndecided: (text, place) => `\`${text}\` cannot be decided here: the engine keeps an error ` +
    `as its message, so this \`catch\` cannot tell ${place} from the rest of what it receives; give ` +
    'each kind of error its own `try … catch` around the calls that throw it',
  newDate: 'dates and clocks are not available: a program must give the same result each time it ' +
    `is replayed; read the time in ${EFFECT} and pass it on`,
  regex: 'regular expressions are not supported: the engine has no string operations but `+` and ' +
    `\`===\`; match strings in ${EFFECT}`,
  bigint: 'BigInt literals are not supported',
  taggedTemplate: 'tagged templates are not supported',
  typeofOperator: '`typeof` is not supported',
  unsupported: (what) => `${what} is not supported`,
  asyncCallback: (name) => `the function given to \`.${name}\` must not be async: its results would be promises`,
  sortDefault: '`.sort()` without a comparison function orders the elements as strings, which the ' +
    'engine cannot compare: pass one that compares numbers, as in `.sort((a, b) => a.price - b.price)`',
  sortByString: 'sorting by a string key is not supported: `<` and `>` compare numbers only; sort by ' +
    `a number, or sort in ${EFFECT}`,
  minMaxString: (name) => `\`Math.${name}\` compares numbers only, not text: find the ` +
    `${name === 'min' ? 'least' : 'greatest'} text in ${EFFECT}`,
  random: '`Math.random` is not available: a program must give the same result each time it is ' +
    `replayed; draw the random number in ${EFFECT}`,
  clock: 'dates and clocks are not available: a program must give the same result each time it is ' +
    `replayed; read the time in ${EFFECT} and pass it on`,
  // `computed`: the names of the `Math` functions the engine computes.
  mathOther: (name, computed) => `\`Math.${name}\` is not available in programs: the engine computes ` +
    `${listed([`Math.${computed[0]}`, ...computed.slice(1)])}; compute it in ${EFFECT}`,
  numberOfText: '`Number(…)` of text is not available: the engine cannot read a number from a string; ' +
    `parse it in ${EFFECT}`,
  stringLength: `strings have no \`.length\` in the engine: compute it in ${EFFECT}, where strings ` +
    'have their methods',
};

// What to write instead of a built-in the engine has no counterpart for, by
// the kind of built-in (builtins.mjs gives each its own).
export const HINTS = {
  loop: `use a \`for … of\` loop, or compute it in ${EFFECT}`,
  string: 'the engine has no string operations but `+`, `===` and template literals; ' +
    `compute it in ${EFFECT}, where strings have their methods`,
  number: `format the number in ${EFFECT}, or show it whole with a template literal`,
  shrink: 'arrays only grow, with `push`: make the array you need with `slice` (`list.slice(1)`, ' +
    '`list.slice(0, -1)`) or a loop',
  at: 'index the array, as in `list[i]`, and `list[list.length - 1]` for the last element',
  toString: 'use a template literal (`${value}`) or `\'\' + value`',
  then: 'use `await`',
  catch: 'use `await` inside `try … catch`',
  finally: 'use `await` inside `try … finally`',
};

// What a built-in takes, as a refusal of a call with too few or too many
// arguments says it (`M.arity`).
export const TAKES = {
  oneFunction: 'one function',
  reduce: 'a function and an optional initial value',
  sought: 'the value sought',
  separator: 'an optional separator',
  startAndEnd: 'an optional start and end',
  arrays: 'arrays',
  comparison: 'a comparison function: `(a, b) => a.n - b.n`',
  oneNumber: 'one number',
  oneIndex: 'one index',
  digits: 'an optional number of digits',
};
