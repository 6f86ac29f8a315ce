// `switch`: an `if … else if` chain when every case ends on its own, else a
// loop run once whose `break` leaves it, entered at the matching case.

import { hold } from './declarations.mjs';
import { lowerExpr } from './expressions.mjs';
import { c } from './ir.mjs';
import { Scope } from './scope.mjs';
import { newBinding, spanOf, withCursors } from './state.mjs';
import { lowerStatements } from './statements.mjs';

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

// `switch` as a chain of `===` comparisons. When every case that has
// statements ends in `break`, `return`, `throw` or `continue` (and breaks
// nowhere else), it is an `if … else if` chain; otherwise the matching
// case's number picks where the statements start and fall through, inside
// a loop run once that `break` leaves.
export function lowerSwitch(st, node, scope, out, span) {
  const held = hold(st, lowerExpr(st, node.discriminant, scope), out, span);
  const compare = (clause) =>
    ({ k: 'binary', op: 'eq', left: held, right: lowerExpr(st, clause.test, scope), span: spanOf(st, clause) });
  const structured = node.cases.every((clause, i) => {
    const body = clause.consequent;
    if (body.length === 0) return true;
    const last = lastOf(body);
    const ends = last !== null && CASE_ENDS.has(last.type);
    if (breaksSwitch(ends ? withoutBreak(body) : body)) return false;
    return ends || i === node.cases.length - 1;
  });
  // A case's test runs only when the tests before it fail: a loop lowered
  // from a call in it cannot move ahead of the switch.
  const frame = { isSwitch: true, isLoop: !structured };
  withCursors(st, { hoist: null, loops: [...st.loops, frame] }, () => {
    if (structured) {
      out.push({ k: 'block', body: lowerSwitchChain(st, node, scope, compare), span });
    } else {
      out.push(...lowerSwitchFallThrough(st, node, scope, compare, span));
    }
  });
}

// Cases with no statements join the next one's test; the default's
// statements are the last `else`.
function lowerSwitchChain(st, node, scope, compare) {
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
    return lowerStatements(st, list.length > 0 ? withoutBreak(list) : list, new Scope(scope));
  };
  const fallback = groups.find((group) => group.isDefault);
  let chain = fallback ? body(fallback.clause) : null;
  for (let i = groups.length - 1; i >= 0; i--) {
    const group = groups[i];
    if (group.isDefault) continue;
    const test = group.tests.map(compare).reduceRight((right, left) =>
      ({ k: 'logical', op: 'or', left, right }));
    const ir = { k: 'if', test, then: body(group.clause), span: spanOf(st, group.clause) };
    if (chain !== null && chain.length > 0) ir.else = chain;
    chain = [ir];
  }
  return chain ?? [];
}

function lowerSwitchFallThrough(st, node, scope, compare, span) {
  const clauses = node.cases;
  const start = newBinding(st);
  const startsAt = { k: 'binding', binding: start };
  const fallback = clauses.findIndex((clause) => clause.test === null);
  const setStart = (i) => [{ k: 'assign', target: startsAt, value: c.number(i), span }];
  let chain = setStart(fallback === -1 ? clauses.length : fallback);
  for (let i = clauses.length - 1; i >= 0; i--) {
    if (clauses[i].test === null) continue;
    chain = [{ k: 'if', test: compare(clauses[i]), then: setStart(i), else: chain, span: spanOf(st, clauses[i]) }];
  }
  const body = clauses.map((clause, i) => ({
    k: 'if',
    test: { k: 'binary', op: 'le', left: startsAt, right: c.number(i) },
    then: lowerStatements(st, clause.consequent, new Scope(scope)),
    span: spanOf(st, clause),
  }));
  body.push({ k: 'break', span });
  return [
    { k: 'declare', binding: start, span },
    ...chain,
    { k: 'while', body, span },
  ];
}
