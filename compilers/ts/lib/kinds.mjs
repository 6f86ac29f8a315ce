// What the compiler can see a value is without running the program: the
// kind a literal, an operator or a method gives, and the types the program's
// author wrote (a parameter's or a variable's type, an interface, the type
// argument of `effect<T>(…)`, `as T`). A value it cannot see is `UNSEEN`:
// an input field, an effect's result without a type, a caught value.
//
// A kind is { t } with t one of 'unseen', 'number', 'boolean', 'null',
// 'undefined', 'function'; { t: 'string', values } (values: the only texts
// it can be, or null); { t: 'array', element }; { t: 'object', names,
// member(name) } (names null when any name may be there, as under an index
// signature; member(name) of a name it does not list is undefined, or
// what the index signature gives); { t: 'union', of }. Members are found
// when asked for, so a
// type that holds itself (`type Tree = { kids: Tree[] }`) is no trouble.

import { GLOBALS, METHODS, VALUES } from './builtins.mjs';
import { functionOf } from './scope.mjs';
import { isFunctionLiteral, propertyName, someNode, unwrapTypes } from './syntax.mjs';

const leaf = (t) => Object.freeze({ t });
export const UNSEEN = leaf('unseen');
const NUMBER = leaf('number');
const BOOLEAN = leaf('boolean');
const NULL = leaf('null');
const UNDEFINED = leaf('undefined');
const FUNCTION = leaf('function');
const STRING = Object.freeze({ t: 'string', values: null });

const textOf = (values) => ({ t: 'string', values });
const arrayOf = (element) => ({ t: 'array', element });
// `rest`: the kind of a member read by a name only the run knows.
function objectOf(names, member, rest = () => UNSEEN) {
  return { t: 'object', names, member, rest };
}

function anyMember(object) {
  if (object.names === null) return object.rest();
  return union([...object.names.map((name) => object.member(name)), UNDEFINED]);
}

// Types resolved through more aliases than this are taken as unseen: an
// alias that names itself resolves forever otherwise.
const MAX_ALIASES = 40;

// The kinds a union holds, the union itself when it is a single kind.
export function partsOf(kind) {
  return kind.t === 'union' ? kind.of : [kind];
}

function union(kinds) {
  const parts = [];
  for (const kind of kinds.flatMap(partsOf)) {
    if (kind.t === 'unseen') return UNSEEN;
    const same = parts.findIndex((part) => part.t === kind.t);
    if (same === -1) {
      parts.push(kind);
    } else if (kind.t === 'string') {
      const a = parts[same].values;
      parts[same] = a === null || kind.values === null ? STRING : textOf([...new Set([...a, ...kind.values])]);
    } else if (kind.t === 'array') {
      const [a, b] = [parts[same], kind];
      parts[same] = arrayOf(union([elementOf(a), elementOf(b)]));
    } else if (kind.t === 'object') {
      const [a, b] = [parts[same], kind];
      const names = a.names === null || b.names === null ? null : [...new Set([...a.names, ...b.names])];
      parts[same] = objectOf(names, (name) => union([a.member(name), b.member(name)]), () => union([anyMember(a), anyMember(b)]));
    }
  }
  return parts.length === 1 ? parts[0] : { t: 'union', of: parts };
}

// The kind without null and undefined (after `!`, or for the tests below,
// where JavaScript's own TypeError on them is what a user expects anyway).
export function present(kind) {
  const parts = partsOf(kind).filter((part) => part.t !== 'null' && part.t !== 'undefined');
  return parts.length === 0 ? kind : union(parts);
}

// Whether the value is seen to be `t` and nothing else (null and undefined
// aside).
export function isOnly(kind, t) {
  const parts = partsOf(present(kind));
  return parts.every((part) => part.t === t);
}

// Whether the value may be seen to be `t`.
export function mayBe(kind, t) {
  return partsOf(kind).some((part) => part.t === t);
}

export function elementOf(kind) {
  if (kind.t !== 'array') return UNSEEN;
  if (typeof kind.element === 'function') kind.element = kind.element();
  return kind.element;
}

function memberOf(kind, name) {
  const parts = partsOf(present(kind));
  if (parts.some((part) => part.t !== 'object')) {
    if (name === 'length' && parts.every((part) => part.t === 'array' || part.t === 'string')) return NUMBER;
    return UNSEEN;
  }
  return union(parts.map((part) => part.member(name)));
}

// The names an object can hold, when its kind lists them; null otherwise.
export function namesOf(kind) {
  const parts = partsOf(present(kind));
  if (parts.some((part) => part.t !== 'object' || part.names === null)) return null;
  return [...new Set(parts.flatMap((part) => part.names))];
}

// The texts a value can be, when they are few and known; null otherwise.
export function textsOf(kind) {
  const parts = partsOf(kind);
  if (parts.some((part) => part.t !== 'string' || part.values === null)) return null;
  return [...new Set(parts.flatMap((part) => part.values))];
}

// What a user calls the kind, in a refusal.
export function describe(kind) {
  const words = { string: 'text', number: 'a number', boolean: 'a boolean', array: 'an array',
    object: 'an object', function: 'a function', null: 'null', undefined: 'undefined' };
  return [...new Set(partsOf(present(kind)).map((part) => words[part.t]))].join(' or ');
}

// ---- Types as the author wrote them ----

// The type declarations of the program by name, found once per compile.
function declarationsOf(st) {
  if (st.typeDeclarations === null) {
    st.typeDeclarations = new Map();
    someNode(st.program.body, (node) => {
      if ((node.type === 'TSInterfaceDeclaration' || node.type === 'TSTypeAliasDeclaration') &&
          !st.typeDeclarations.has(node.id.name)) {
        st.typeDeclarations.set(node.id.name, node);
      }
      return false;
    });
  }
  return st.typeDeclarations;
}

// The kind of a value of the type node `type`; `bound` gives the type
// parameters of the alias being resolved.
function typeKind(st, type, bound = new Map(), depth = 0) {
  if (type === null || type === undefined || depth > MAX_ALIASES) return UNSEEN;
  if (type.type === 'TSTypeAnnotation') return typeKind(st, type.typeAnnotation, bound, depth);
  const of = (node) => typeKind(st, node, bound, depth);
  switch (type.type) {
    case 'TSStringKeyword':
    case 'TSTemplateLiteralType':
      return STRING;
    case 'TSNumberKeyword':
      return NUMBER;
    case 'TSBooleanKeyword':
    case 'TSTypePredicate':
      return BOOLEAN;
    case 'TSNullKeyword':
      return NULL;
    case 'TSUndefinedKeyword':
    case 'TSVoidKeyword':
      return UNDEFINED;
    case 'TSObjectKeyword':
      return objectOf(null, () => UNSEEN);
    case 'TSFunctionType':
    case 'TSConstructorType':
      return FUNCTION;
    case 'TSLiteralType':
      return literalKind(type.literal);
    case 'TSArrayType':
      return arrayOf(() => of(type.elementType));
    case 'TSTupleType':
      return arrayOf(() => union(type.elementTypes.map((element) => of(tupleMember(element)))));
    case 'TSParenthesizedType':
    case 'TSOptionalType':
      return of(type.typeAnnotation);
    case 'TSTypeOperator':
      if (type.operator === 'readonly') return of(type.typeAnnotation);
      if (type.operator === 'keyof') {
        const names = namesOf(of(type.typeAnnotation));
        return names === null ? STRING : textOf(names);
      }
      return UNSEEN;
    case 'TSUnionType':
      return union(type.types.map(of));
    case 'TSIntersectionType':
      return intersection(type.types.map(of));
    case 'TSTypeLiteral':
      return membersKind(st, type.members, bound, depth);
    case 'TSIndexedAccessType': {
      const names = textsOf(of(type.indexType));
      return names === null ? UNSEEN : union(names.map((name) => memberOf(of(type.objectType), name)));
    }
    case 'TSTypeReference':
      return referenceKind(st, type, bound, depth);
    default:
      return UNSEEN;
  }
}

function tupleMember(element) {
  if (element.type === 'TSNamedTupleMember') return element.elementType;
  if (element.type === 'TSRestType') return element.typeAnnotation.type === 'TSArrayType'
    ? element.typeAnnotation.elementType : null;
  return element;
}

// The kind of a literal, in an expression or as a type (`-1` as a type too).
function literalKind(literal) {
  switch (literal.type) {
    case 'StringLiteral':
      return textOf([literal.value]);
    case 'NumericLiteral':
    case 'UnaryExpression':
      return NUMBER;
    case 'BooleanLiteral':
      return BOOLEAN;
    case 'TemplateLiteral':
      return literal.expressions.length === 0 ? textOf([literal.quasis[0].value.cooked]) : STRING;
    default:
      return UNSEEN;
  }
}

// Objects that all of several types describe: every name any of them lists.
function intersection(kinds) {
  if (kinds.some((kind) => kind.t !== 'object')) return kinds.length === 1 ? kinds[0] : UNSEEN;
  const names = kinds.some((kind) => kind.names === null) ? null : [...new Set(kinds.flatMap((kind) => kind.names))];
  return objectOf(names, (name) => {
    const found = kinds.map((kind) => kind.member(name)).filter((member) => member.t !== 'undefined');
    return found.length === 0 ? UNDEFINED : found[0];
  });
}

// The object that a type literal's or an interface's members describe.
function membersKind(st, members, bound, depth) {
  const byName = new Map();
  let open = false;
  for (const member of members) {
    if (member.type === 'TSIndexSignature') {
      open = true;
      continue;
    }
    if (member.type !== 'TSPropertySignature' && member.type !== 'TSMethodSignature') continue;
    const name = propertyName(member);
    if (name === null) {
      open = true;
      continue;
    }
    byName.set(name, member);
  }
  const rest = members.find((member) => member.type === 'TSIndexSignature');
  const restKind = () => (rest === undefined ? UNSEEN : typeKind(st, rest.typeAnnotation, bound, depth));
  return objectOf(open ? null : [...byName.keys()], (name) => {
    const member = byName.get(name);
    if (member === undefined) return rest === undefined ? UNDEFINED : restKind();
    if (member.type === 'TSMethodSignature') return FUNCTION;
    const kind = typeKind(st, member.typeAnnotation, bound, depth);
    return member.optional ? union([kind, UNDEFINED]) : kind;
  }, restKind);
}

// A named type: one the program declares, one of the library's generic
// helpers, or one it cannot see.
function referenceKind(st, type, bound, depth) {
  if (type.typeName.type !== 'Identifier') return UNSEEN;
  const name = type.typeName.name;
  const args = type.typeParameters?.params ?? [];
  const arg = (i) => typeKind(st, args[i] ?? null, bound, depth);
  if (bound.has(name)) return bound.get(name);
  const declared = declarationsOf(st).get(name);
  if (declared !== undefined) return declaredKind(st, declared, args.map((_, i) => arg(i)), depth + 1);
  switch (name) {
    case 'Array':
    case 'ReadonlyArray':
      return arrayOf(() => arg(0));
    case 'Promise':
    case 'PromiseLike':
    case 'Awaited':
    case 'Partial':
    case 'Required':
    case 'Readonly':
      return arg(0);
    case 'NonNullable':
      return present(arg(0));
    case 'Record': {
      const keys = arg(0);
      const names = textsOf(keys);
      return objectOf(names, (member) => (names === null || names.includes(member) ? arg(1) : UNDEFINED), () => arg(1));
    }
    case 'Pick':
    case 'Omit': {
      const whole = arg(0);
      const keys = textsOf(arg(1));
      const names = namesOf(whole);
      if (keys === null || (names === null && name === 'Omit')) return UNSEEN;
      const kept = name === 'Pick' ? keys : names.filter((n) => !keys.includes(n));
      return objectOf(kept, (member) => (kept.includes(member) ? memberOf(whole, member) : UNDEFINED));
    }
    case 'String':
      return STRING;
    case 'Number':
      return NUMBER;
    case 'Boolean':
      return BOOLEAN;
    default:
      return UNSEEN;
  }
}

function declaredKind(st, declaration, args, depth) {
  const bound = new Map();
  (declaration.typeParameters?.params ?? []).forEach((param, i) => {
    bound.set(param.name, args[i] ?? (param.default ? typeKind(st, param.default, bound, depth) : UNSEEN));
  });
  if (declaration.type === 'TSTypeAliasDeclaration') return typeKind(st, declaration.typeAnnotation, bound, depth);
  const own = membersKind(st, declaration.body.body, bound, depth);
  const parents = (declaration.extends ?? []).map((parent) =>
    referenceKind(st, { typeName: parent.expression, typeParameters: parent.typeParameters }, bound, depth));
  return intersection([own, ...parents]);
}

// ---- Values of the program ----

// The kind of the value an expression gives.
export function kindOf(st, node, scope) {
  node = unwrapCasts(node);
  let kind = st.kinds.get(node);
  if (kind === undefined) {
    // Set first: an expression that reaches itself (through a `const`) is unseen.
    st.kinds.set(node, UNSEEN);
    kind = expressionKind(st, node, scope);
    st.kinds.set(node, kind);
  }
  return kind;
}

// `x as T`, `<T>x` and `x!` are kinds of their own; `satisfies` keeps its
// expression's.
function unwrapCasts(node) {
  while (node.type === 'TSSatisfiesExpression' || node.type === 'ParenthesizedExpression') node = node.expression;
  return node;
}

function expressionKind(st, node, scope) {
  switch (node.type) {
    case 'NumericLiteral':
    case 'StringLiteral':
    case 'BooleanLiteral':
    case 'TemplateLiteral':
      return literalKind(node);
    case 'NullLiteral':
      return NULL;
    case 'TSAsExpression':
    case 'TSTypeAssertion':
      if (node.typeAnnotation.type === 'TSTypeReference' && node.typeAnnotation.typeName.name === 'const') {
        return kindOf(st, node.expression, scope);
      }
      return typeKind(st, node.typeAnnotation);
    case 'TSNonNullExpression':
      return present(kindOf(st, node.expression, scope));
    case 'Identifier':
      return nameKind(st, node, scope);
    case 'UnaryExpression':
      return { '-': NUMBER, '+': NUMBER, '!': BOOLEAN, typeof: STRING, void: UNDEFINED }[node.operator] ?? UNSEEN;
    case 'BinaryExpression':
      return binaryKind(st, node, scope);
    case 'LogicalExpression': {
      const left = kindOf(st, node.left, scope);
      const right = kindOf(st, node.right, scope);
      return union([node.operator === '??' ? present(left) : left, right]);
    }
    case 'ConditionalExpression':
      return union([kindOf(st, node.consequent, scope), kindOf(st, node.alternate, scope)]);
    case 'ArrayExpression':
      return arrayOf(() => union(node.elements.map((element) => {
        if (element === null) return UNDEFINED;
        if (element.type === 'SpreadElement') return elementOf(kindOf(st, element.argument, scope));
        return kindOf(st, element, scope);
      })));
    case 'ObjectExpression':
      return literalObjectKind(st, node, scope);
    case 'MemberExpression':
    case 'OptionalMemberExpression':
      return memberExpressionKind(st, node, scope);
    case 'CallExpression':
    case 'OptionalCallExpression':
      return callKind(st, node, scope, false);
    case 'AwaitExpression':
      return node.argument.type === 'CallExpression' ? callKind(st, node.argument, scope, true)
        : kindOf(st, node.argument, scope);
    case 'ArrowFunctionExpression':
    case 'FunctionExpression':
      return FUNCTION;
    default:
      return UNSEEN;
  }
}

function binaryKind(st, node, scope) {
  switch (node.operator) {
    case '+': {
      const left = kindOf(st, node.left, scope);
      const right = kindOf(st, node.right, scope);
      if (isOnly(left, 'string') || isOnly(right, 'string')) return STRING;
      if (left.t === 'number' && right.t === 'number') return NUMBER;
      return UNSEEN;
    }
    case '-': case '*': case '/': case '%': case '**':
      return NUMBER;
    default:
      return BOOLEAN;
  }
}

// An object literal lists its names, those of an object spread into it too.
function literalObjectKind(st, node, scope) {
  const members = new Map();
  const spread = [];
  for (const property of node.properties) {
    if (property.type === 'SpreadElement') {
      spread.push(kindOf(st, property.argument, scope));
      continue;
    }
    if (property.computed) return objectOf(null, () => UNSEEN);
    const key = property.key;
    const name = key.type === 'Identifier' ? key.name : key.type === 'StringLiteral' ? key.value : String(key.value);
    members.set(name, property);
  }
  const spreadNames = spread.map(namesOf);
  if (spreadNames.includes(null)) return objectOf(null, () => UNSEEN);
  const names = [...new Set([...members.keys(), ...spreadNames.flat()])];
  return objectOf(names, (name) => {
    const property = members.get(name);
    if (property !== undefined) return property.type === 'ObjectMethod' ? FUNCTION : kindOf(st, property.value, scope);
    const from = spread.filter((kind) => namesOf(kind).includes(name));
    return from.length === 0 ? UNDEFINED : union(from.map((kind) => memberOf(kind, name)));
  });
}

function memberExpressionKind(st, node, scope) {
  const object = kindOf(st, node.object, scope);
  if (!node.computed) {
    if (node.property.type !== 'Identifier') return UNSEEN;
    // `.length` reads the engine's length of anything but an object.
    if (node.property.name === 'length' && !isOnly(object, 'object')) return NUMBER;
    return memberOf(object, node.property.name);
  }
  const key = kindOf(st, node.property, scope);
  if (isOnly(object, 'array') && isOnly(key, 'number')) return elementOf(present(object));
  const names = textsOf(key);
  if (names !== null) return union(names.map((name) => memberOf(object, name)));
  if (isOnly(object, 'object')) return union(partsOf(present(object)).map(anyMember));
  return UNSEEN;
}

// The kinds a built-in's row names by a word alone (builtins.mjs).
const NAMED_KINDS = new Map([['number', NUMBER], ['boolean', BOOLEAN], ['string', STRING], ['undefined', UNDEFINED]]);

// What a method gives whose row says it from the array it is called on
// (`array`, its kind) or from its arguments.
function methodKind(st, gives, node, array, scope) {
  switch (gives) {
    case 'like its array':
      return isOnly(array, 'array') ? present(array) : arrayOf(UNSEEN);
    case 'element or undefined':
      return union([elementOf(present(array)), UNDEFINED]);
    case 'new array':
      return arrayOf(UNSEEN);
    case 'initial value':
      return node.arguments.length === 2 ? kindOf(st, node.arguments[1], scope) : UNSEEN;
    default:
      return UNSEEN;
  }
}

function callKind(st, node, scope, awaited) {
  const callee = unwrapTypes(node.callee);
  const typeArgument = node.typeParameters?.params?.[0] ?? node.typeArguments?.params?.[0];
  if (callee.type === 'Identifier') {
    const entry = scope.lookup(callee.name);
    if (entry === null) {
      const global = GLOBALS.get(callee.name);
      return global?.call === undefined ? UNSEEN : NAMED_KINDS.get(global.gives);
    }
    if (entry.kind === 'sdk') return durableKind(st, node, entry.name, typeArgument);
    if (entry.kind === 'fn') return returnKind(st, entry.node, awaited);
    const fn = entry.kind === 'var' ? functionOf(entry) : null;
    return fn === null ? UNSEEN : returnKind(st, fn, awaited);
  }
  if (callee.type !== 'MemberExpression' && callee.type !== 'OptionalMemberExpression') return UNSEEN;
  if (callee.computed || callee.property.type !== 'Identifier') return UNSEEN;
  const name = callee.property.name;
  const receiver = unwrapTypes(callee.object);
  if (receiver.type === 'Identifier') {
    const entry = scope.lookup(receiver.name);
    const members = entry === null ? GLOBALS.get(receiver.name)?.membersGive : undefined;
    if (members !== undefined) return NAMED_KINDS.get(members);
    if (entry?.kind === 'sdkns') return durableKind(st, node, name, typeArgument);
  }
  const gives = METHODS.get(name)?.gives;
  if (NAMED_KINDS.has(gives)) return NAMED_KINDS.get(gives);
  return methodKind(st, gives, node, kindOf(st, receiver, scope), scope);
}

// What a helper or a closure returns, as its declared return type says.
function returnKind(st, fn, awaited) {
  const kind = typeKind(st, fn.returnType ?? null);
  return fn.async && !awaited ? UNSEEN : kind;
}

// An effect's result: its type argument, else the type its callback
// declares it returns, else what a one-expression callback gives, as far
// as it can be seen without the program's names. An event's payload and a
// child's result: the type argument alone.
function durableKind(st, node, name, typeArgument) {
  if (typeArgument) return typeKind(st, typeArgument);
  if (name !== 'effect') return UNSEEN;
  const callback = node.arguments[1] ? unwrapTypes(node.arguments[1]) : null;
  if (callback === null || !isFunctionLiteral(callback)) {
    return UNSEEN;
  }
  if (callback.returnType) return typeKind(st, callback.returnType);
  if (callback.body.type === 'BlockStatement' || callback.params.length > 0) return UNSEEN;
  return kindOf(st, callback.body, EMPTY_SCOPE);
}

const EMPTY_SCOPE = { lookup: () => null };

// A name: what its declaration says (a type, a constant's value, the
// elements of what a loop walks), else unseen.
function nameKind(st, node, scope) {
  const entry = scope.lookup(node.name);
  if (entry === null) return NAMED_KINDS.get(VALUES.get(node.name)?.is) ?? UNSEEN;
  switch (entry.kind) {
    case 'const':
      return constantKind(entry.value);
    case 'fn':
      return FUNCTION;
    case 'var':
    case 'expr':
      return entryKind(st, entry);
    default:
      return UNSEEN;
  }
}

function constantKind(ir) {
  switch (ir.k) {
    case 'number': return NUMBER;
    case 'string': return textOf([ir.v]);
    case 'bool': return BOOLEAN;
    case 'null': return NULL;
    default: return UNDEFINED;
  }
}

// A binding's kind, found once: its type, its loop's texts, the value a
// `const` holds; a `let`, the value it starts with and every value it is
// given where the types cannot be trusted to say so (a JavaScript file).
export function entryKind(st, entry) {
  if (entry.kindFound !== undefined) return entry.kindFound;
  entry.kindFound = UNSEEN;
  let kind = UNSEEN;
  if (entry.keys) kind = textOf(entry.keys);
  else if (entry.seen) kind = entry.seen();
  else if (entry.init && entry.isConst) kind = kindOf(st, entry.init, entry.scope);
  entry.kindFound = kind;
  return kind;
}

// The kind of a `let` that no type names: what it starts with, and in
// JavaScript each value it is assigned, as far as each can be seen from
// its operator alone (`+= 1`, `++`, `= ''`).
export function letKind(st, init, scope, name, region) {
  const start = init === null ? UNDEFINED : widen(kindOf(st, init, scope));
  if (init === null || start.t === 'null' || start.t === 'undefined') return UNSEEN;
  if (st.isTs) return start;
  const kinds = [start];
  someNode(region, (n) => {
    if (n.type === 'UpdateExpression' && n.argument.type === 'Identifier' && n.argument.name === name) {
      kinds.push(NUMBER);
    } else if (n.type === 'AssignmentExpression' && n.left.type === 'Identifier' && n.left.name === name) {
      kinds.push(assignedKind(st, n));
    }
    return false;
  });
  return union(kinds);
}

function assignedKind(st, node) {
  if (node.operator === '=') {
    const value = unwrapTypes(node.right);
    return ['NumericLiteral', 'StringLiteral', 'BooleanLiteral', 'NullLiteral', 'TemplateLiteral'].includes(value.type)
      ? widen(kindOf(st, value, EMPTY_SCOPE)) : UNSEEN;
  }
  if (node.operator !== '+=') return NUMBER;
  const added = unwrapTypes(node.right);
  if (added.type === 'NumericLiteral') return NUMBER;
  if (added.type === 'StringLiteral' || added.type === 'TemplateLiteral') return STRING;
  return UNSEEN;
}

// A `let` may later hold any text, not only the one it starts with.
function widen(kind) {
  return union(partsOf(kind).map((part) => (part.t === 'string' ? STRING : part)));
}

// The kinds of the names a declaration pattern binds, from the kind of the
// value it takes apart (`whole`, found when asked for): a map from each
// name to a function that finds its kind. A type written on the pattern
// wins; a default adds its own kind.
export function patternKinds(st, pattern, whole, scope, out = new Map()) {
  const typed = pattern.typeAnnotation ? () => typeKind(st, pattern.typeAnnotation) : whole;
  switch (pattern.type) {
    case 'Identifier':
      out.set(pattern.name, typed);
      break;
    case 'ObjectPattern': {
      const listed = [];
      for (const property of pattern.properties) {
        if (property.type === 'RestElement') {
          patternKinds(st, property.argument, () => {
            const kind = typed();
            const names = namesOf(kind);
            const left = names === null ? null : names.filter((name) => !listed.includes(name));
            return objectOf(left, (name) => (listed.includes(name) ? UNDEFINED : memberOf(kind, name)));
          }, scope, out);
          continue;
        }
        const name = propertyName(property);
        listed.push(name);
        patternKinds(st, property.value, () => (name === null ? UNSEEN : memberOf(typed(), name)), scope, out);
      }
      break;
    }
    case 'ArrayPattern':
      pattern.elements.forEach((element) => {
        if (element === null) return;
        if (element.type === 'RestElement') {
          patternKinds(st, element.argument, () => {
            const kind = present(typed());
            return kind.t === 'array' ? kind : arrayOf(UNSEEN);
          }, scope, out);
          return;
        }
        patternKinds(st, element, () => elementOf(present(typed())), scope, out);
      });
      break;
    case 'AssignmentPattern':
      patternKinds(st, pattern.left, () => union([present(typed()), widen(kindOf(st, pattern.right, scope))]),
        scope, out);
      break;
    case 'RestElement':
      patternKinds(st, pattern.argument, typed, scope, out);
      break;
    default:
      break;
  }
  return out;
}

// What each parameter of an array method's callback receives, as its row
// says (builtins.mjs): the element, its index and the array; the running
// value first ('accumulator'); two elements ('pair').
export function callbackKinds(st, callback, array, initial) {
  const element = () => elementOf(present(array()));
  const index = () => NUMBER;
  switch (callback) {
    case 'accumulator':
      return [initial ?? element, element, index, array];
    case 'pair':
      return [element, element];
    default:
      return [element, index, array];
  }
}
