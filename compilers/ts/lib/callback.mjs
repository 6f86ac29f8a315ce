// Effect callbacks are plain JavaScript run by node (here, in a vm context)
// and by the cloud's worker (alone, as the text of one handler). This module
// turns a callback's TypeScript into that text and finds the names it uses
// that it does not declare itself.
//
// Inside a callback any JavaScript is allowed; only TypeScript that has a
// run-time meaning (enums, namespaces, parameter properties) or that cannot
// be removed as a plain span of text is refused.

import { Refusal } from './refusal.mjs';

// Members that never hold code: positions, comments, and the parser's notes.
const NOT_CODE = new Set([
  'type', 'start', 'end', 'loc', 'range', 'extra', 'comments',
  'leadingComments', 'trailingComments', 'innerComments',
]);
// Members that hold only types: removed whole, never walked.
const TYPE_MEMBERS = new Set([
  'typeAnnotation', 'returnType', 'typeParameters', 'typeArguments', 'superTypeParameters',
  'predicate',
]);
// Type-only statements and members, removed whole.
const TYPE_ONLY = new Set([
  'TSInterfaceDeclaration', 'TSTypeAliasDeclaration', 'TSDeclareFunction', 'TSDeclareMethod',
  'TSIndexSignature',
]);
// Expressions whose type part is removed, keeping the expression.
const TYPE_WRAPPERS = new Set([
  'TSAsExpression', 'TSSatisfiesExpression', 'TSNonNullExpression', 'TSInstantiationExpression',
]);
const FUNCTIONS = new Set([
  'FunctionExpression', 'ArrowFunctionExpression', 'FunctionDeclaration', 'ObjectMethod',
  'ClassMethod', 'ClassPrivateMethod',
]);

class Scope {
  constructor(parent) {
    this.parent = parent;
    this.names = new Set();
  }

  has(name) {
    for (let scope = this; scope !== null; scope = scope.parent) {
      if (scope.names.has(name)) return true;
    }
    return false;
  }
}

function children(node) {
  const out = [];
  for (const key of Object.keys(node)) {
    if (NOT_CODE.has(key) || TYPE_MEMBERS.has(key)) continue;
    const value = node[key];
    if (Array.isArray(value)) {
      for (const item of value) if (item && typeof item.type === 'string') out.push([key, item]);
    } else if (value && typeof value.type === 'string') {
      out.push([key, value]);
    }
  }
  return out;
}

// The names a declaration pattern binds.
function patternNames(pattern, out = []) {
  if (!pattern) return out;
  switch (pattern.type) {
    case 'Identifier':
      out.push(pattern.name);
      break;
    case 'ObjectPattern':
      for (const property of pattern.properties) {
        patternNames(property.type === 'RestElement' ? property.argument : property.value, out);
      }
      break;
    case 'ArrayPattern':
      for (const element of pattern.elements) patternNames(element, out);
      break;
    case 'AssignmentPattern':
      patternNames(pattern.left, out);
      break;
    case 'RestElement':
      patternNames(pattern.argument, out);
      break;
    case 'TSParameterProperty':
      patternNames(pattern.parameter, out);
      break;
    default:
      break;
  }
  return out;
}

// Declarations that belong to a block: let, const, class and function.
function declareLexical(statements, scope) {
  for (const statement of statements) {
    const declaration =
      statement.type === 'ExportNamedDeclaration' ? statement.declaration : statement;
    if (!declaration) continue;
    if (declaration.type === 'VariableDeclaration' && declaration.kind !== 'var') {
      for (const d of declaration.declarations) for (const n of patternNames(d.id)) scope.names.add(n);
    } else if (
      (declaration.type === 'FunctionDeclaration' || declaration.type === 'ClassDeclaration') &&
      declaration.id
    ) {
      scope.names.add(declaration.id.name);
    }
  }
}

// `var` declarations anywhere in a function body, nested functions aside.
function declareVars(node, scope) {
  for (const [, child] of children(node)) {
    if (FUNCTIONS.has(child.type)) continue;
    if (child.type === 'VariableDeclaration' && child.kind === 'var') {
      for (const d of child.declarations) for (const n of patternNames(d.id)) scope.names.add(n);
    }
    declareVars(child, scope);
  }
}

// Whether the identifier `node`, found as `parent[key]`, names a variable
// (rather than a property, a label or a declaration handled elsewhere).
function isReference(node, parent, key) {
  switch (parent.type) {
    case 'MemberExpression':
    case 'OptionalMemberExpression':
      return key !== 'property' || parent.computed;
    case 'ObjectProperty':
    case 'ObjectMethod':
    case 'ClassProperty':
    case 'ClassMethod':
    case 'ClassAccessorProperty':
      return key !== 'key' || parent.computed;
    case 'LabeledStatement':
    case 'BreakStatement':
    case 'ContinueStatement':
      return key !== 'label';
    case 'MetaProperty':
      return false;
    default:
      return true;
  }
}

class Analysis {
  constructor(source) {
    this.source = source;
    this.cuts = [];
    this.free = [];
  }

  cut(start, end) {
    if (end > start) this.cuts.push([start, end]);
  }

  // Removes the `?` or `!` that a binding carries between its name and type.
  cutMark(node, mark, limit) {
    const at = this.source.indexOf(mark, node.start);
    if (at >= 0 && at < limit) this.cut(at, at + 1);
  }

  // Type members and binding marks of a node, as cuts.
  cutTypes(node) {
    for (const key of TYPE_MEMBERS) {
      const value = node[key];
      if (value && typeof value.type === 'string') this.cut(value.start, value.end);
    }
    const typeStart = node.typeAnnotation ? node.typeAnnotation.start : node.end;
    if (node.optional && node.type !== 'OptionalMemberExpression' &&
        node.type !== 'OptionalCallExpression') {
      if (node.type === 'Identifier' || node.type.endsWith('Pattern')) {
        this.cutMark(node, '?', typeStart);
      } else {
        throw new Refusal(node, 'optional class members are not supported in an effect callback');
      }
    }
  }

  refuseRuntimeTypes(node) {
    if (node.type === 'VariableDeclaration' && node.declare) {
      throw new Refusal(node, '`declare` is not supported in an effect callback');
    }
    if (node.type.startsWith('Class')) {
      if (node.abstract || node.accessibility || node.readonly || node.override ||
          node.declare || node.definite || (node.implements && node.implements.length > 0)) {
        throw new Refusal(node, 'TypeScript class modifiers are not supported in an effect callback');
      }
    }
    if (FUNCTIONS.has(node.type) && node.params.length > 0 &&
        node.params[0].type === 'Identifier' && node.params[0].name === 'this') {
      throw new Refusal(node.params[0], 'a `this` parameter is not supported in an effect callback');
    }
  }

  visit(node, parent, key, scope) {
    if (node.type.startsWith('TS')) {
      this.visitTypeScript(node, scope);
      return;
    }
    this.refuseRuntimeTypes(node);
    this.cutTypes(node);
    if (node.type === 'VariableDeclarator' && node.definite) {
      this.cutMark(node.id, '!', node.id.typeAnnotation ? node.id.typeAnnotation.start : node.id.end);
    }
    if (node.type === 'Identifier') {
      if (isReference(node, parent, key) && !scope.has(node.name)) this.free.push(node);
      return;
    }
    if (FUNCTIONS.has(node.type)) {
      this.visitFunction(node, scope);
      return;
    }
    let inner = scope;
    switch (node.type) {
      case 'BlockStatement':
      case 'StaticBlock':
        inner = new Scope(scope);
        declareLexical(node.body, inner);
        break;
      case 'SwitchStatement':
        inner = new Scope(scope);
        for (const c of node.cases) declareLexical(c.consequent, inner);
        break;
      case 'ForStatement':
      case 'ForInStatement':
      case 'ForOfStatement': {
        inner = new Scope(scope);
        const head = node.type === 'ForStatement' ? node.init : node.left;
        if (head && head.type === 'VariableDeclaration') declareLexical([head], inner);
        break;
      }
      case 'CatchClause':
        inner = new Scope(scope);
        for (const n of patternNames(node.param)) inner.names.add(n);
        break;
      case 'ClassExpression':
        inner = new Scope(scope);
        if (node.id) inner.names.add(node.id.name);
        break;
      default:
        break;
    }
    for (const [childKey, child] of children(node)) {
      // A declared name is a binding, not a use; its pattern's defaults and
      // computed keys are still walked.
      if (isDeclarationName(node, childKey)) {
        this.visitPattern(child, inner);
        continue;
      }
      this.visit(child, node, childKey, inner);
    }
  }

  // Walks what a binding pattern evaluates: defaults and computed keys.
  visitPattern(pattern, scope) {
    if (pattern.type.startsWith('TS')) {
      this.visitTypeScript(pattern, scope);
      return;
    }
    this.cutTypes(pattern);
    switch (pattern.type) {
      case 'Identifier':
        break;
      case 'ObjectPattern':
        for (const property of pattern.properties) {
          if (property.type === 'RestElement') {
            this.visitPattern(property.argument, scope);
            continue;
          }
          if (property.computed) this.visit(property.key, property, 'key', scope);
          this.visitPattern(property.value, scope);
        }
        break;
      case 'ArrayPattern':
        for (const element of pattern.elements) if (element) this.visitPattern(element, scope);
        break;
      case 'AssignmentPattern':
        this.visitPattern(pattern.left, scope);
        this.visit(pattern.right, pattern, 'right', scope);
        break;
      case 'RestElement':
        this.visitPattern(pattern.argument, scope);
        break;
      default:
        throw new Refusal(pattern, 'this declaration is not supported in an effect callback');
    }
  }

  visitFunction(node, scope) {
    const inner = new Scope(scope);
    if (node.type === 'FunctionExpression' && node.id) inner.names.add(node.id.name);
    for (const param of node.params) for (const n of patternNames(param)) inner.names.add(n);
    if (node.body.type === 'BlockStatement') {
      declareVars(node.body, inner);
      declareLexical(node.body.body, inner);
    }
    if (node.computed) this.visit(node.key, node, 'key', scope);
    this.cutTypes(node);
    this.refuseRuntimeTypes(node);
    for (const param of node.params) {
      if (param.type === 'TSParameterProperty') {
        throw new Refusal(param, 'parameter properties are not supported in an effect callback');
      }
      this.visitPattern(param, inner);
    }
    if (node.body.type === 'BlockStatement') {
      for (const statement of node.body.body) this.visit(statement, node.body, 'body', inner);
    } else {
      this.visit(node.body, node, 'body', inner);
    }
  }

  visitTypeScript(node, scope) {
    if (TYPE_ONLY.has(node.type)) {
      this.cut(node.start, node.end);
      return;
    }
    if (TYPE_WRAPPERS.has(node.type)) {
      if (node.type === 'TSInstantiationExpression') {
        this.cut(node.typeParameters.start, node.typeParameters.end);
      } else {
        this.cut(node.expression.end, node.end);
      }
      this.visit(node.expression, node, 'expression', scope);
      return;
    }
    if (node.type === 'TSTypeAssertion') {
      this.cut(node.start, node.expression.start);
      this.visit(node.expression, node, 'expression', scope);
      return;
    }
    const what = { TSEnumDeclaration: 'enums', TSModuleDeclaration: 'namespaces' }[node.type];
    throw new Refusal(node, `${what ?? 'this TypeScript construct'} ${what ? 'are' : 'is'} not supported in an effect callback`);
  }

  text(start, end) {
    const cuts = this.cuts.filter(([a, b]) => a >= start && b <= end).sort((x, y) => x[0] - y[0]);
    let out = '';
    let at = start;
    for (const [a, b] of cuts) {
      if (a < at) continue; // inside a span already removed
      out += this.source.slice(at, a);
      at = b;
    }
    return out + this.source.slice(at, end);
  }
}

// Whether `node[key]` declares names rather than using them. Assignment
// targets (`x = 1`, `for (x of xs)`) are uses, walked like any expression.
function isDeclarationName(node, key) {
  switch (node.type) {
    case 'VariableDeclarator':
      return key === 'id';
    case 'FunctionDeclaration':
    case 'ClassDeclaration':
    case 'ClassExpression':
      return key === 'id';
    case 'CatchClause':
      return key === 'param';
    default:
      return false;
  }
}

// The callback's text as plain JavaScript, and the identifiers it uses
// without declaring them (globals, or names of the program around it).
export function analyzeCallback(fn, source) {
  const analysis = new Analysis(source);
  analysis.visitFunction(fn, new Scope(null));
  return { source: analysis.text(fn.start, fn.end), free: analysis.free };
}
