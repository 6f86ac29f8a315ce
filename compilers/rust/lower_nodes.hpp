// Core IR nodes made with the span of the source they come from, and the
// small facts about syntax nodes that every phase of the lowering asks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "compilers/rust/ast.hpp"

namespace nrx_rust::lowering {

namespace ir = nrx_backend::ir;

// Copies the source span's start and end line and column into the IR's span, field for field.
inline ir::Span span_of(const Span& span) {
  return ir::Span{span.start.line, span.start.column, span.end.line, span.end.column};
}

template <class Node>
ir::ExprPtr node(Node value, const Span& span) {
  // Each expression node built here carries the span of the source it lowers, through span_of.
  return ir::make(std::move(value), span_of(span));
}

template <class Node>
ir::Stmt stmt(Node value, const Span& span) {
  // Statements take their span the same way, by value rather than through a pointer.
  return ir::Stmt{std::move(value), span_of(span)};
}

// The value is moved into an ir::Const node; number and string below are shorthands on it, so a
// number is always stored as a double.
inline ir::ExprPtr constant(nrx_ir::ConstValue value, const Span& span) {
  return node(ir::Const{std::move(value)}, span);
}
inline ir::ExprPtr number(double value, const Span& span) { return constant({value}, span); }
inline ir::ExprPtr string(std::string value, const Span& span) {
  return constant({std::move(value)}, span);
}

inline ir::ExprPtr binary(ir::BinaryOp op, ir::ExprPtr left, ir::ExprPtr right, const Span& span) {
  return node(ir::Binary{op, std::move(left), std::move(right)}, span);
}

// An Eq test against the null constant; lower_match wraps it in Not to test for Some.
inline ir::ExprPtr is_null(ir::ExprPtr value, const Span& span) {
  return binary(ir::BinaryOp::Eq, std::move(value), constant({nrx_ir::ConstValue::Null{}}, span),
                span);
}

// y may be null: the call then gets x as its only argument, otherwise x then y.
inline ir::ExprPtr builtin(ir::BuiltinName name, ir::ExprPtr x, ir::ExprPtr y, const Span& span) {
  ir::Builtin call{name, {}};
  call.args.push_back(std::move(x));
  if (y) call.args.push_back(std::move(y));
  return node(std::move(call), span);
}

// Maps an arithmetic operator's text to its IR operation; any other text, such as "&&" or "+=",
// gives nullopt.
inline std::optional<ir::BinaryOp> arithmetic(std::string_view op) {
  // Built once, on the first call; its keys view string literals, which outlive the map.
  static const std::map<std::string_view, ir::BinaryOp> kOps = {{"+", ir::BinaryOp::Add},
                                                                {"-", ir::BinaryOp::Sub},
                                                                {"*", ir::BinaryOp::Mul},
                                                                {"/", ir::BinaryOp::Div},
                                                                {"%", ir::BinaryOp::Rem}};
  const auto found = kOps.find(op);
  return found == kOps.end() ? std::nullopt : std::optional(found->second);
}

// The same for the six comparisons: "<=" gives Le, while "=" gives nullopt.
inline std::optional<ir::BinaryOp> comparison(std::string_view op) {
  static const std::map<std::string_view, ir::BinaryOp> kOps = {
      {"==", ir::BinaryOp::Eq}, {"!=", ir::BinaryOp::Ne}, {"<", ir::BinaryOp::Lt},
      {"<=", ir::BinaryOp::Le}, {">", ir::BinaryOp::Gt},  {">=", ir::BinaryOp::Ge}};
  const auto found = kOps.find(op);
  return found == kOps.end() ? std::nullopt : std::optional(found->second);
}

// True only when the callee is a plain Name equal to `name`; a path callee such as `a::f` does not
// match.
inline bool is_call_of(const ast::Expr& expr, std::string_view name) {
  return expr.kind == ast::ExprKind::Call && expr.a->kind == ast::ExprKind::Name &&
         expr.a->text == name;
}

// Blocks, loops and jumps that can only stand as statements.
inline bool statement_only(ast::ExprKind kind) {
  using ast::ExprKind;
  // Assign is among them too, though it is neither a loop nor a jump.
  return kind == ExprKind::While || kind == ExprKind::Loop || kind == ExprKind::For ||
         kind == ExprKind::Return || kind == ExprKind::Break || kind == ExprKind::Continue ||
         kind == ExprKind::Assign;
}

// `String::from` as written.
inline std::string join_path(const ast::Expr& expr) {
  // Puts "::" between segments and none before the first: {"String", "from"} gives "String::from",
  // and a single segment gives itself.
  std::string out;
  for (const auto& segment : expr.segments) out += (out.empty() ? "" : "::") + segment;
  return out;
}

// Non-owning: the pointers stay valid only while `items` and the expressions it owns live.
inline std::vector<const ast::Expr*> pointers(const std::vector<ast::ExprPtr>& items) {
  std::vector<const ast::Expr*> out;
  for (const auto& item : items) out.push_back(item.get());
  return out;
}

}  // namespace nrx_rust::lowering
