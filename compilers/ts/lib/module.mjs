// The top level of a program: its imports, the entry and the helper
// functions, module constants; then each function compiled in turn.

import { parse } from '@babel/parser';

import { lowerFunction } from './declarations.mjs';
import { declareErrorClass } from './errors.mjs';
import { c } from './ir.mjs';
import { fillByNames } from './keys.mjs';
import { M, SDK } from './messages.mjs';
import { Refusal, Refusals } from './refusal.mjs';
import { Scope, standIn } from './scope.mjs';
import { attempt, newBinding, spanOf } from './state.mjs';
import { constantOf, keyName, TYPE_DECLARATIONS, unwrapTypes } from './syntax.mjs';

const FRONTEND = 'typescript';
const SEMANTICS = 'ts.subset.v1';

// The core IR of the program, or every refusal of it: all top-level names
// are declared first, so that a function may call one declared after it.
export function compileModule(st) {
  const ast = parse(st.source, {
    sourceType: 'module',
    plugins: st.isTs ? ['typescript'] : [],
  });
  const module = new Scope(null);
  st.program = ast.program;
  st.module = module;
  const declared = [];
  let entry = null;
  for (const statement of ast.program.body) {
    for (const found of attempt(st, () => declareModule(st, statement, module)) ?? []) {
      if (found.isEntry) entry = found;
      declared.push(found);
    }
  }
  if (entry === null && st.refusals.length === 0) {
    throw new Refusal({ start: 0, end: 0, loc: { start: { line: 1, column: 0 } } }, M.noEntry);
  }
  for (const { node, id, name, isEntry, lower } of declared) {
    const fn = attempt(st, () => (lower ? lower() : lowerFunction(st, node, module, { entry: isEntry, name })));
    if (fn !== null) st.functions.push({ id, entry: isEntry || undefined, ...fn });
  }
  fillByNames(st);
  const ir = {
    ir_version: 1,
    frontend: FRONTEND,
    semantics: SEMANTICS,
    file: st.file,
    default_when_undefined: true,
    ...(st.constants.length > 0 ? { constants: st.constants } : {}),
    functions: st.functions,
  };
  // What could be lowered goes to the back end all the same, for its
  // refusals of the same wave.
  if (st.refusals.length > 0) throw new Refusals(st.refusals, st.functions.some((f) => f.entry) ? ir : null);
  return { ir, effects: st.effects };
}

// Names one top-level statement in the module scope; the functions it
// declares come back, to be compiled once every top-level name is known.
function declareModule(st, statement, module) {
  switch (statement.type) {
    case 'ImportDeclaration':
      declareImport(statement, module);
      return [];
    case 'ExportDefaultDeclaration':
      return [declareEntry(st, statement.declaration, module)];
    case 'ExportNamedDeclaration':
      if (statement.source) throw new Refusal(statement, M.moduleExportFrom);
      if (statement.declaration === null || statement.exportKind === 'type') return [];
      return declareModule(st, statement.declaration, module);
    case 'FunctionDeclaration':
      return [declareHelper(st, statement, statement.id.name, module)];
    case 'VariableDeclaration':
      return declareModuleConstant(st, statement, module);
    case 'EmptyStatement':
      return [];
    case 'TSEnumDeclaration':
      if (statement.declare) return [];
      standIn(statement, module);
      throw new Refusal(statement, M.enumType);
    case 'TSModuleDeclaration':
      if (statement.declare) return [];
      standIn(statement, module);
      throw new Refusal(statement, M.namespaceType);
    case 'ClassDeclaration':
      return declareErrorClass(st, statement, module);
    default:
      if (TYPE_DECLARATIONS.has(statement.type)) return [];
      throw new Refusal(statement, M.topLevel);
  }
}

function declareImport(statement, module) {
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

function declareEntry(st, declaration, module) {
  const node = declaration;
  if (node.type !== 'FunctionDeclaration' && node.type !== 'ArrowFunctionExpression' &&
      node.type !== 'FunctionExpression') {
    throw new Refusal(node, M.entryKind);
  }
  if (node.generator) throw new Refusal(node, M.generator);
  if (!node.async) throw new Refusal(node, M.entryNotAsync);
  const id = st.nextFunction++;
  const name = node.id ? node.id.name : 'default';
  if (node.id) module.names.set(name, { kind: 'fn', id, async: true, node, scope: module });
  return { node, id, name, isEntry: true };
}

function declareHelper(st, node, name, module) {
  if (node.generator) throw new Refusal(node, M.generator);
  const id = st.nextFunction++;
  module.names.set(name, { kind: 'fn', id, async: node.async, node, scope: module });
  return { node, id, name, isEntry: false };
}

// Constants of plain values, and constants that hold a function literal,
// which are helper functions as declarations are: every top-level constant
// is set before the entry runs, so none is called before it holds its function.
function declareModuleConstant(st, statement, module) {
  if (statement.declare) return [];
  if (statement.kind !== 'const') throw new Refusal(statement, M.topLevel);
  const helpers = [];
  for (const declarator of statement.declarations) {
    const init = declarator.init ? unwrapTypes(declarator.init) : null;
    if (init !== null && declarator.id.type === 'Identifier' &&
        (init.type === 'ArrowFunctionExpression' || init.type === 'FunctionExpression')) {
      helpers.push(declareHelper(st, init, declarator.id.name, module));
      continue;
    }
    const value = declarator.init ? constantOf(declarator.init) : null;
    const built = value === null && declarator.id.type === 'Identifier' && declarator.init
      ? constantValue(st, declarator.init, module) : null;
    if (built !== null) {
      // Built once per execution; every function reads the same value.
      const binding = newBinding(st);
      st.constants.push({ binding, value: built, span: spanOf(st, declarator) });
      module.names.set(declarator.id.name,
        { kind: 'var', binding, isConst: true, moduleConst: true, init: declarator.init, scope: module });
      continue;
    }
    if (declarator.id.type !== 'Identifier' || value === null) throw new Refusal(declarator, M.moduleConst);
    module.names.set(declarator.id.name, { kind: 'const', value });
  }
  return helpers;
}

// The value of a module constant built from plain values, arithmetic and
// earlier constants, or null when it holds anything else.
function constantValue(st, node, module) {
  node = unwrapTypes(node);
  const span = spanOf(st, node);
  const plain = constantOf(node);
  if (plain !== null) return { ...plain, span };
  const parts = (list) => {
    const out = list.map((part) => constantValue(st, part, module));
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
        const value = constantValue(st, property.value, module);
        if (value === null) return null;
        members.push({ key: keyName(property), value });
      }
      return { k: 'object', members, span };
    }
    case 'UnaryExpression': {
      const op = { '-': 'neg', '!': 'not' }[node.operator];
      const operand = op ? constantValue(st, node.argument, module) : null;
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
