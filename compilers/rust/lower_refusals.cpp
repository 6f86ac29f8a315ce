/*
 * Raises the refusals that several lowering constructs share: a call with the wrong number of
 * arguments, a library name outside the subset, a call of an unknown name, and an expression that
 * cannot stand as a value. A found library row is thrown directly as a Refusal carrying that row's
 * text.
 */
#include "compilers/rust/lower_refusals.hpp"

#include <algorithm>
#include <string>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {

using ast::ExprKind;

void expect_args(const ast::Expr& call, std::string_view name, std::size_t count) {
  if (call.items.size() != count) {
    refuse(call.span, msg::kArgumentCount, name, count, call.items.size());
  }
}

void refuse_library(std::string_view name, const Span& span) {
  // A name with no library row returns normally, so the caller goes on to its own refusal.
  if (const Builtin* row = library_row(name)) throw Refusal{span, std::string(row->text)};
}

void refuse_unknown_function(const ast::Expr& callee) {
  // Tested first: a known operation name that reaches this point was not imported.
  if (std::ranges::find(ast::kOperations, callee.text,
                        &std::pair<std::string_view, ast::Op>::first) !=
      ast::kOperations.end()) {
    refuse(callee.span, msg::kNotImported, callee.text);
  }
  refuse_library(callee.text, callee.span);
  refuse(callee.span, msg::kUnknownFunction, callee.text);
}

void refuse_not_a_value(const ast::Expr& expr) {
  const Span& span = expr.span;
  switch (expr.kind) {
    case ExprKind::Range: refuse(span, msg::kRange);
    case ExprKind::Skipped: refuse(span, msg::kEffectArguments);
    case ExprKind::While:
    case ExprKind::Loop: refuse(span, msg::kNotAValue, "loop");
    case ExprKind::For: refuse(span, msg::kNotAValue, "for");
    case ExprKind::Return: refuse(span, msg::kNotAValue, "return");
    case ExprKind::Break: refuse(span, msg::kNotAValue, "break");
    case ExprKind::Continue: refuse(span, msg::kNotAValue, "continue");
    case ExprKind::Assign: refuse(span, msg::kNotAValue, "an assignment");
    default: refuse(span, msg::kNotAValue, "this");
  }
}

}  // namespace nrx_rust::lowering
