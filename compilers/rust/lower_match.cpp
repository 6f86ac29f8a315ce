#include "compilers/rust/lower_match.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_calls.hpp"
#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_refusals.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/lower_stmt.hpp"
#include "compilers/rust/lower_unseen.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

// What an arm's pattern tests: the scrutinee's value; for a Result, also
// whether it is Ok and its error. `shape` is the value's (an Option's or an
// Ok's is its content's), which a name bound to it takes.
struct Subject {
  ir::BindingId value;
  std::optional<ir::BindingId> ok;
  ir::BindingId error = 0;
  Shape shape;
};

bool tests_result(const ast::Pattern& pattern) {
  using Shape = ast::Pattern::Shape;
  if (pattern.shape == Shape::Ok || pattern.shape == Shape::Err) return true;
  return std::ranges::any_of(pattern.items, tests_result);
}

// Whether a match's arms test for Ok or Err.
bool matches_on_result(const Expr& expr) {
  return std::ranges::any_of(expr.arms,
                             [](const ast::Arm& arm) { return tests_result(arm.pattern); });
}

// Whether `expr` holds a `match` (or `if let`) on Ok or Err, or a method
// that may take a Result apart (a sort's comparison is no such method).
bool holds_result_match(const Expr& expr) {
  if (expr.kind == ExprKind::Match && matches_on_result(expr)) return true;
  if (expr.kind == ExprKind::Method) {
    if (method_row(expr.text, [](const Builtin& row) { return row.on == On::Result; })) {
      return true;
    }
    if (method_row(expr.text, [](const Builtin& row) { return row.sorts; })) {
      return holds_result_match(*expr.a);
    }
  }
  if ((expr.a && holds_result_match(*expr.a)) || (expr.b && holds_result_match(*expr.b))) {
    return true;
  }
  for (const auto& item : expr.items) {
    if (holds_result_match(*item)) return true;
  }
  for (const auto& arm : expr.arms) {
    if (holds_result_match(*arm.body) || (arm.guard && holds_result_match(*arm.guard))) {
      return true;
    }
  }
  if (expr.closure && holds_result_match(*expr.closure->body)) return true;
  return expr.block && matches_result(*expr.block);
}

bool binds(const ast::Pattern& pattern) {
  if (pattern.shape == ast::Pattern::Shape::Name) return true;
  return std::ranges::any_of(pattern.items, binds);
}

bool binds_mut(const ast::Pattern& pattern) {
  if (pattern.shape == ast::Pattern::Shape::Name) return pattern.is_mut;
  return std::ranges::any_of(pattern.items, binds_mut);
}

ir::ExprPtr flag(const Lowering& lo, const Span& span) {
  return node(ir::Index{node(ir::BindingRef{*lo.err_flag}, span), number(0, span)}, span);
}

// The scrutinee of a Result match, lowered so that only its own Err is
// caught: a call of the program's own has its arguments evaluated before
// the `try` (an Err they pass on with `?` leaves the function, as in
// Rust), and then the call alone in it.
ir::ExprPtr lower_scrutinee(Lowering& lo, const Expr& expr, ir::Block& before, ir::Block& inside) {
  std::optional<std::uint32_t> id;
  std::vector<const Expr*> operands;
  if (expr.kind == ExprKind::Call) {
    const Expr& callee = *expr.a;
    const bool path = callee.kind == ExprKind::Path;
    const std::string name = path ? join_path(callee) : callee.text;
    if ((path || (callee.kind == ExprKind::Name && !lookup(lo, name))) &&
        lo.functions.contains(name)) {
      id = lo.functions.at(name);
      expect_args(expr, name, lo.program.functions[*id].params.size());
    }
  } else if (expr.kind == ExprKind::Method) {
    id = user_method(lo, expr);
    if (id) {
      expect_args(expr, "." + expr.text + "()", lo.program.functions[*id].params.size() - 1);
      operands.push_back(expr.a.get());
    }
  }
  if (!id) {
    const Prelude prelude(lo, &inside);
    return lower_value(lo, expr);
  }
  for (const auto& arg : expr.items) operands.push_back(arg.get());
  std::vector<ir::ExprPtr> args;
  const Prelude prelude(lo, &before);
  const ast::Function& function = lo.program.functions[*id];
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const Expr& operand = *operands[i];
    args.push_back(node(
        ir::BindingRef{hoisted(lo, operand.span, lower_argument(lo, function, i, operand))},
        operand.span));
  }
  return node(ir::Call{*id, std::move(args)}, expr.span);
}

// Whether the scrutinee is an awaited durable operation: its failure is
// its Err, and nothing else it runs can throw.
bool durable(const Lowering& lo, const Expr& expr) {
  return expr.kind == ExprKind::Await && expr.a->kind == ExprKind::Call &&
         operation(lo, *expr.a->a).has_value();
}

// A Result's scrutinee, evaluated in a `try`: Ok with its value, or the
// Err the program threw.
void lower_result_scrutinee(Lowering& lo, const Expr& expr, Subject& subject, ir::Block& out) {
  const Span& span = expr.span;
  const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
  subject.ok = fresh(lo);
  subject.error = fresh(lo);
  out.push_back(stmt(ir::Declare{*subject.ok, constant({false}, span)}, span));
  out.push_back(stmt(ir::Declare{subject.error, nullptr}, span));
  ir::Try attempt;
  auto value = lower_scrutinee(lo, *expr.a, out, attempt.body);
  attempt.body.push_back(
      stmt(ir::Assign{ref(subject.value), std::move(value), std::nullopt}, span));
  attempt.body.push_back(
      stmt(ir::Assign{ref(*subject.ok), constant({true}, span), std::nullopt}, span));
  const ir::BindingId caught = fresh(lo);
  ir::Catch handler{caught, {}};
  if (!durable(lo, *expr.a)) {  // a throw that is no Err of the program's goes on
    ir::If other;
    other.test = node(ir::Unary{ir::UnaryOp::Not, flag(lo, span)}, span);
    other.then.push_back(stmt(ir::Throw{ref(caught)}, span));
    handler.body.push_back(stmt(std::move(other), span));
    handler.body.push_back(
        stmt(ir::Assign{flag(lo, span), constant({false}, span), std::nullopt}, span));
  }
  handler.body.push_back(stmt(ir::Assign{ref(subject.error), ref(caught), std::nullopt}, span));
  attempt.handler = std::move(handler);
  out.push_back(stmt(std::move(attempt), span));
}

// The test of a pattern on `value` (null when it always matches); the
// names it binds are declared in the arm's scope.
ir::ExprPtr pattern_test(Lowering& lo, const ast::Pattern& pattern, ir::BindingId value,
                         const Subject& subject) {
  using Shape = ast::Pattern::Shape;
  const Span& span = pattern.span;
  const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
  const auto both = [&](ir::ExprPtr a, ir::ExprPtr b) -> ir::ExprPtr {
    if (!a) return b;
    if (!b) return a;
    return node(ir::Logical{ir::LogicalOp::And, std::move(a), std::move(b)}, span);
  };
  switch (pattern.shape) {
    case Shape::Wild: return nullptr;
    case Shape::Name: {
      Local local;
      local.id = value;
      local.kind = Kind::Unknown;
      // An Err's value is a String: only the scrutinee's value has its shape.
      if (value == subject.value) local.shape = subject.shape;
      local.is_mut = pattern.is_mut;
      declare(lo, pattern.name, std::move(local));
      return nullptr;
    }
    case Shape::Literal:
      return binary(ir::BinaryOp::Eq, ref(value), lower_value(lo, *pattern.low), span);
    case Shape::Range:
      if (pattern.low->kind == ExprKind::String || pattern.high->kind == ExprKind::String) {
        refuse(span, msg::kTextRange);
      }
      return both(binary(ir::BinaryOp::Ge, ref(value), lower_value(lo, *pattern.low), span),
                  binary(ir::BinaryOp::Le, ref(value), lower_value(lo, *pattern.high), span));
    case Shape::Or: {
      ir::ExprPtr any;
      for (const auto& item : pattern.items) {
        if (binds(item)) refuse(item.span, msg::kOrBinding);
        auto test = pattern_test(lo, item, value, subject);
        if (!test) return nullptr;
        any = any ? node(ir::Logical{ir::LogicalOp::Or, std::move(any), std::move(test)}, span)
                  : std::move(test);
      }
      return any;
    }
    case Shape::None: return is_null(ref(value), span);
    case Shape::Some:
      return both(node(ir::Unary{ir::UnaryOp::Not, is_null(ref(value), span)}, span),
                  pattern_test(lo, pattern.items.front(), value, subject));
    case Shape::Ok:
    case Shape::Err: {
      if (!subject.ok || value != subject.value) refuse(span, msg::kMatchPattern);
      const bool ok = pattern.shape == Shape::Ok;
      auto test =
          ok ? ref(*subject.ok) : node(ir::Unary{ir::UnaryOp::Not, ref(*subject.ok)}, span);
      return both(std::move(test),
                  pattern_test(lo, pattern.items.front(), ok ? value : subject.error, subject));
    }
    case Shape::Tuple: break;
  }
  refuse(span, msg::kMatchPattern);
}

// An arm's body, its refusal noted so that the other arms are still read.
void lower_arm(Lowering& lo, const Expr& body, Tail tail, ir::BindingId target, ir::Block& out) {
  const Prelude prelude(lo, &out);
  noting(lo, [&] { lower_tail(lo, body, tail, target, out); });
}

// The arms in order, each an `if` in the `else` of the one before; an arm
// that matches whatever is left ends the chain.
void lower_arms(Lowering& lo, const Expr& expr, const Subject& subject, Tail tail,
                ir::BindingId target, ir::Block& out) {
  ir::Block* into = &out;
  for (const ast::Arm& arm : expr.arms) {
    const Scope scope(lo);
    ir::ExprPtr test = pattern_test(lo, arm.pattern, subject.value, subject);
    if (arm.guard) {
      const Prelude none(lo, nullptr);
      check_condition(lo, *arm.guard);
      auto guard = lower_value(lo, *arm.guard);
      test = test ? node(ir::Logical{ir::LogicalOp::And, std::move(test), std::move(guard)},
                         arm.guard->span)
                  : std::move(guard);
    }
    if (!test) {
      lower_arm(lo, *arm.body, tail, target, *into);
      return;
    }
    ir::If branch;
    branch.test = std::move(test);
    lower_arm(lo, *arm.body, tail, target, branch.then);
    into->push_back(stmt(std::move(branch), arm.pattern.span));
    into = &std::get<ir::If>(into->back().node).otherwise;
  }
}

// A String as Rust's `{:?}` writes it: between quotes, its characters as
// they are (the engine cannot read them to escape a quote or a backslash).
ir::ExprPtr debug_text(ir::ExprPtr text, const Span& span) {
  return binary(ir::BinaryOp::Add,
                binary(ir::BinaryOp::Add, string("\"", span), std::move(text), span),
                string("\"", span), span);
}

// `expect`'s message, evaluated after the receiver as Rust does.
ir::ExprPtr expect_message(Lowering& lo, const Expr& arg) {
  auto message = lower_value(lo, arg);
  if (std::holds_alternative<ir::Const>(message->node)) return message;
  return node(ir::BindingRef{hoisted(lo, arg.span, std::move(message))}, arg.span);
}

// The Result a method takes apart, evaluated where it is made.
Subject result_subject(Lowering& lo, const Expr& expr) {
  Subject subject{hoisted(lo, expr.span), std::nullopt, 0, {}};
  lower_result_scrutinee(lo, expr, subject, *lo.prelude);
  return subject;
}

ir::If on_err(const Subject& subject, const Span& span) {
  ir::If failed;
  failed.test = node(ir::Unary{ir::UnaryOp::Not, node(ir::BindingRef{*subject.ok}, span)}, span);
  return failed;
}

// `.is_ok()`, `.is_err()`: null where the receiver makes no Result.
ir::ExprPtr lower_result_test(Lowering& lo, const Expr& expr, const Builtin& row, bool ok) {
  if (!result_error(lo, *expr.a)) return nullptr;
  expect_args(expr, "." + expr.text + "()", row.arity);
  const Subject subject = result_subject(lo, expr);
  auto is_ok = node(ir::BindingRef{*subject.ok}, expr.span);
  return ok ? std::move(is_ok) : node(ir::Unary{ir::UnaryOp::Not, std::move(is_ok)}, expr.span);
}

}  // namespace

ir::ExprPtr lower_is_ok(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_result_test(lo, expr, row, true);
}

ir::ExprPtr lower_is_err(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_result_test(lo, expr, row, false);
}

// An Err panics with Rust's message (or expect's), then the Err as `{:?}`
// writes it.
ir::ExprPtr lower_result_unwrap(Lowering& lo, const Expr& expr, const Builtin& row) {
  const auto error = result_error(lo, *expr.a);
  if (!error) return nullptr;
  const Span& span = expr.span;
  expect_args(expr, "." + expr.text + "()", row.arity);
  if (*error != Kind::String) refuse_as(row, span, expr.text);
  const Subject subject = result_subject(lo, expr);
  ir::If failed = on_err(subject, span);
  auto message = expr.items.empty()
                     ? string(std::string(msg::kUnwrapErr), span)
                     : binary(ir::BinaryOp::Add, expect_message(lo, *expr.items.front()),
                              string(": ", span), span);
  message = binary(ir::BinaryOp::Add, std::move(message),
                   debug_text(node(ir::BindingRef{subject.error}, span), span), span);
  failed.then.push_back(stmt(ir::Throw{std::move(message)}, span));
  lo.prelude->push_back(stmt(std::move(failed), span));
  return node(ir::BindingRef{subject.value}, span);
}

// The Err goes on, mapped; a panic of the closure is no Err.
ir::ExprPtr lower_map_err(Lowering& lo, const Expr& expr, const Builtin& row) {
  const Span& span = expr.span;
  const auto error = result_error(lo, *expr.a);
  if (!error) {
    lower_value(lo, *expr.a);  // what the receiver holds that is refused comes first
    refuse_as(row, span);
  }
  expect_args(expr, "." + expr.text + "()", row.arity);
  const Subject subject = result_subject(lo, expr);
  ir::If failed = on_err(subject, span);
  {
    const Prelude prelude(lo, &failed.then);
    ast::Type text;
    text.kind = *error;
    auto mapped = apply(lo, *expr.items.front(), {subject.error}, failed.then, {&text});
    throw_err(lo, std::move(mapped), span, failed.then);
  }
  lo.prelude->push_back(stmt(std::move(failed), span));
  return node(ir::BindingRef{subject.value}, span);
}

bool matches_result(const ast::Block& block) {
  for (const auto& s : block.stmts) {
    if (s.expr && holds_result_match(*s.expr)) return true;
  }
  return block.tail && holds_result_match(*block.tail);
}

// A Result is matched where it is made: its Err is thrown (as `Err` is),
// so the scrutinee is evaluated in a `try`.
void lower_match(Lowering& lo, const Expr& expr, Tail tail, ir::BindingId target,
                 ir::Block& out) {
  Subject subject{fresh(lo), std::nullopt, 0, {}};
  subject.shape = shape_of(lo, *expr.a);
  out.push_back(stmt(ir::Declare{subject.value, nullptr}, expr.a->span));
  if (matches_on_result(expr)) {
    lower_result_scrutinee(lo, expr, subject, out);
  } else {
    // A name bound by value is a copy where the value is an array or tuple.
    const bool changed = std::ranges::any_of(expr.arms, [](const ast::Arm& arm) {
      return binds_mut(arm.pattern);
    });
    out.push_back(stmt(ir::Assign{node(ir::BindingRef{subject.value}, expr.span),
                                  lower_stored(lo, *expr.a, changed ? Into::Any : Into::Fixed),
                                  std::nullopt},
                       expr.a->span));
  }
  lower_arms(lo, expr, subject, tail, target, out);
}

void throw_err(Lowering& lo, ir::ExprPtr value, const Span& span, ir::Block& out) {
  if (lo.err_flag) {
    out.push_back(stmt(ir::Assign{flag(lo, span), constant({true}, span), std::nullopt}, span));
  }
  out.push_back(stmt(ir::Throw{std::move(value)}, span));
}

}  // namespace nrx_rust::lowering
