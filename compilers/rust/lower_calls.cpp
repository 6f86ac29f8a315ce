#include "compilers/rust/lower_calls.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_borrows.hpp"
#include "compilers/rust/lower_collections.hpp"
#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_ints.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_match.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_refusals.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/lower_unseen.hpp"
#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_types.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

// The arguments of a call of the program's function `id`, in order.
std::vector<ir::ExprPtr> lower_arguments(Lowering& lo, std::uint32_t id,
                                         const std::vector<const Expr*>& operands) {
  const ast::Function& function = lo.program.functions[id];
  std::vector<ir::ExprPtr> out;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i < function.params.size() && function.params[i].type) {
      check_declared(lo, *function.params[i].type, *operands[i]);
    }
    out.push_back(in_order(lo, out, [&] { return lower_argument(lo, function, i, *operands[i]); }));
  }
  return out;
}

// The arguments of a closure value's call, after its callee when that is
// an expression (`lowered`): any closure may keep them, so each is a copy
// where Rust copies it, but where the callee's type says that parameter
// takes no array or tuple.
std::vector<ir::ExprPtr> lower_values_passed(Lowering& lo, const Expr& callee, bool lowered,
                                             const std::vector<ast::ExprPtr>& args) {
  std::vector<ir::ExprPtr> out;
  if (lowered) out.push_back(lower_value(lo, callee));
  const ast::Type type = type_of(lo, callee);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ast::Type* param = i < type.params.size() ? &type.params[i] : nullptr;
    const bool plain = param != nullptr &&
                       (param->kind != Kind::Unknown || param->borrow != ast::Type::Borrow::None) &&
                       !copied(through(shape_of_type(*param)));
    out.push_back(in_order(lo, out, [&] {
      return plain ? lower_value(lo, *args[i]) : lower_stored(lo, *args[i], Into::Any);
    }));
  }
  return out;
}

// The few functions of Rust's library that the subset knows.
ir::ExprPtr lower_path_call(Lowering& lo, const Expr& expr) {
  const auto& segments = expr.a->segments;
  const std::string name = segments[segments.size() - 2] + "::" + segments.back();
  if (const auto found = lo.functions.find(name); found != lo.functions.end()) {
    expect_args(expr, name, lo.program.functions[found->second].params.size());
    return node(ir::Call{found->second, lower_arguments(lo, found->second, pointers(expr.items))},
                expr.span);
  }
  if (const Builtin* row = path_row(name)) {
    expect_args(expr, name, row->arity);
    return row->lower(lo, expr, *row);
  }
  for (const auto& segment : segments) refuse_library(segment, expr.a->span);
  refuse(expr.a->span, msg::kPath, join_path(*expr.a));
}

// The Option's value in a binding and an `if` on it being None, which
// `complete` gives its statements (or turns around); a read of the binding.
template <class Complete>
ir::ExprPtr on_none(Lowering& lo, const Expr& expr, Complete complete) {
  const Span& span = expr.span;
  const ir::BindingId value = hoisted(lo, span, lower_value(lo, *expr.a));
  ir::If none;
  none.test = is_null(node(ir::BindingRef{value}, span), span);
  complete(value, none);
  lo.prelude->push_back(stmt(std::move(none), span));
  return node(ir::BindingRef{value}, span);
}

// Whether the value is a Result, or may hold one: an Err is thrown where
// the Result is made, so that only a `match` there can take it.
bool holds_result(const Lowering& lo, const Expr& expr) {
  if (result_error(lo, expr) || type_of(lo, expr).result) return true;
  if (expr.kind != ExprKind::Name) return false;
  const auto local = lookup(lo, expr.text);
  return local && lo.results.contains(local->id);
}

ir::ExprPtr lower_option_test(Lowering& lo, const Expr& expr, const Builtin& row, bool some) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  auto test = is_null(lower_value(lo, *expr.a), expr.span);
  return some ? node(ir::Unary{ir::UnaryOp::Not, std::move(test)}, expr.span) : std::move(test);
}

// Whether the engine's copy of a value of `type` is whole, as Rust's clone:
// numbers, bools and text, in tuples and arrays of them, and a vector of
// those (the copier copies a vector's tuples and arrays, and shares inner
// vectors and structs).
bool copyable_whole(const ast::Type& type, bool outer) {
  if (type.option || type.result) return false;
  const auto all = [](const std::vector<ast::Type>& items) {
    return !items.empty() &&
           std::ranges::all_of(items, [](const ast::Type& t) { return copyable_whole(t, false); });
  };
  if (type.form != ast::Type::Form::Plain) return all(type.items);
  if (type.kind == Kind::Vec) return outer && all(type.items);
  return type.kind == Kind::Number || type.kind == Kind::String || type.kind == Kind::Bool;
}

// `a.saturating_sub(b)` and `a.saturating_add(b)` of an integer: the
// result held to the bounds of its type.
ir::ExprPtr lower_saturating(Lowering& lo, const Expr& expr, const Builtin& row, ir::BinaryOp op) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  const Numeric numeric = numeric_of(lo, *expr.a);
  if (numeric.of != Numeric::Class::Integer) refuse_as(row, expr.span, expr.text);
  const auto range = parsing::integer_range(numeric.type);
  auto operands = lower_in_order(lo, {expr.a.get(), expr.items.front().get()});
  auto value = binary(op, std::move(operands[0]), std::move(operands[1]), expr.span);
  value = builtin(ir::BuiltinName::Max, std::move(value), number(range.min, expr.span), expr.span);
  return builtin(ir::BuiltinName::Min, std::move(value), number(range.max, expr.span), expr.span);
}

}  // namespace

ir::ExprPtr lower_call(Lowering& lo, const Expr& expr) {
  const Expr& callee = *expr.a;
  if (callee.kind == ExprKind::Path) return lower_path_call(lo, expr);
  if (callee.kind != ExprKind::Name) {
    std::vector<ir::ExprPtr> args = lower_values_passed(lo, callee, true, expr.items);
    auto target = std::move(args.front());
    args.erase(args.begin());
    return node(ir::CallValue{std::move(target), std::move(args)}, expr.span);
  }
  if (const auto local = lookup(lo, callee.text)) {
    auto args = lower_values_passed(lo, callee, false, expr.items);
    return node(ir::CallValue{read_local(lo, *local, callee.span), std::move(args)}, expr.span);
  }
  if (operation(lo, callee)) refuse(expr.span, msg::kNotAwaited, callee.text);
  if (callee.text == "Some") {  // an Option is its value, or null for None
    expect_args(expr, "Some", 1);
    return lower_stored(lo, *expr.items.front(), Into::Any);
  }
  if (callee.text == "Ok" || callee.text == "Err") {
    refuse(expr.span, msg::kResultPosition, callee.text, callee.text);
  }
  const auto found = lo.functions.find(callee.text);
  if (found == lo.functions.end()) refuse_unknown_function(callee);
  expect_args(expr, callee.text, lo.program.functions[found->second].params.size());
  return node(ir::Call{found->second, lower_arguments(lo, found->second, pointers(expr.items))},
              expr.span);
}

ir::ExprPtr lower_argument(Lowering& lo, const ast::Function& function, std::size_t i,
                           const Expr& operand) {
  const ast::Param& param = function.params[i];
  if (param.type && takes_pair(*param.type)) {
    return lower_pair_argument(lo, operand, function.name);
  }
  const bool fixed = param.pattern.shape == ast::Pattern::Shape::Name && !param.pattern.is_mut;
  return lower_stored(lo, operand, fixed ? Into::Fixed : Into::Any);
}

std::optional<std::uint32_t> user_method(const Lowering& lo, const Expr& expr) {
  const std::string type = struct_of(lo, *expr.a);
  if (!type.empty()) {
    const auto found = lo.functions.find(type + "::" + expr.text);
    if (found != lo.functions.end() && lo.program.functions[found->second].has_self) {
      return found->second;
    }
    return std::nullopt;
  }
  const Kind kind = kind_of(lo, *expr.a);
  if (kind != Kind::Unknown) return std::nullopt;
  std::optional<std::uint32_t> only;
  for (std::uint32_t id = 0; id < lo.program.functions.size(); ++id) {
    const ast::Function& function = lo.program.functions[id];
    if (!function.has_self || function.name != function.owner + "::" + expr.text) continue;
    if (only) refuse(expr.span, msg::kAmbiguousMethod, expr.text);
    only = id;
  }
  return only;
}

ir::ExprPtr lower_method(Lowering& lo, const Expr& expr) {
  if (const auto method = user_method(lo, expr)) {
    expect_args(expr, "." + expr.text + "()", lo.program.functions[*method].params.size() - 1);
    std::vector<const Expr*> operands = pointers(expr.items);
    operands.insert(operands.begin(), expr.a.get());
    return node(ir::Call{*method, lower_arguments(lo, *method, operands)}, expr.span);
  }
  for (const Builtin* row : method_rows(expr.text)) {
    if (row->lower == nullptr) continue;
    if (auto value = row->lower(lo, expr, *row)) return value;
  }
  // Refused: as the name's first row without a lowering says (a statement,
  // text work), else as any method of its receiver.
  if (const Builtin* row = method_row(expr.text, [](const Builtin& r) {
        return r.lower == nullptr && !r.text.empty();
      })) {
    refuse_as(*row, expr.span, expr.text);
  }
  if (kind_of(lo, *expr.a) == Kind::String) refuse(expr.span, msg::kStringMethod, expr.text);
  refuse(expr.span, msg::kMethod, expr.text);
}

// Format arguments.

ir::ExprPtr lower_fixed(Lowering& lo, const Expr& expr, const Builtin&) {
  // Rust writes an integer whole, whatever the precision.
  if (numeric_of(lo, *expr.a).of == Numeric::Class::Integer) {
    return builtin(ir::BuiltinName::IntToString, lower_value(lo, *expr.a), nullptr, expr.span);
  }
  return builtin(ir::BuiltinName::FormatFixed, lower_value(lo, *expr.a),
                 number(expr.number, expr.span), expr.span);
}

// A format argument with a width: a number, whose text the helper pads
// from a table of fill characters.
ir::ExprPtr lower_padded(Lowering& lo, const Expr& expr, const Builtin&) {
  const Kind kind = kind_of(lo, *expr.a);
  const int digits = static_cast<int>(expr.items[0]->number);
  const int width = static_cast<int>(expr.items[1]->number);
  const std::string& align = expr.items[3]->text;
  const bool unseen = kind == Kind::Unknown || kind == Kind::Value;
  if (kind != Kind::Number && !unseen) refuse(expr.span, msg::kWidthOfText);
  if (unseen && digits < 0) refuse(expr.span, msg::kWidthOfUnknown);
  // The shortest text, "0" or "NaN", sets the most padding the table holds.
  const int most = digits > 0 ? width - 3 : width - 1;
  const auto [table, added] = lo.pads.emplace(std::pair{expr.items[2]->text, std::max(most, 0)}, 0);
  if (added) table->second = fresh(lo);
  // The share of the padding before the text; 2: between the sign and the digits.
  const double share = align == "<" ? 0 : align == "^" ? 0.5 : align == "=" ? 2 : 1;
  ir::Builtin call{ir::BuiltinName::PadNumber, {}};
  call.args.push_back(lower_value(lo, *expr.a));
  call.args.push_back(number(digits, expr.span));
  // What the fraction leaves of the width for the sign and the integer digits.
  call.args.push_back(number(digits > 0 ? width - digits - 1 : width, expr.span));
  call.args.push_back(node(ir::BindingRef{table->second}, expr.span));
  call.args.push_back(number(share, expr.span));
  return node(std::move(call), expr.span);
}

// Numbers.

ir::ExprPtr lower_saturating_sub(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_saturating(lo, expr, row, ir::BinaryOp::Sub);
}

ir::ExprPtr lower_saturating_add(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_saturating(lo, expr, row, ir::BinaryOp::Add);
}

ir::ExprPtr lower_float_method(Lowering& lo, const Expr& expr, const Builtin& row) {
  const bool two = row.arity == 1;
  expect_args(expr, "." + expr.text + "()", row.arity);
  if (two && (kind_of(lo, *expr.a) == Kind::String ||
              kind_of(lo, *expr.items.front()) == Kind::String)) {
    refuse_as(row, expr.span, expr.text);
  }
  auto value = lower_value(lo, *expr.a);
  return builtin(*row.helper, std::move(value),
                 two ? lower_value(lo, *expr.items.front()) : nullptr, expr.span);
}

// Options.

ir::ExprPtr lower_is_some(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_option_test(lo, expr, row, true);
}

ir::ExprPtr lower_is_none(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_option_test(lo, expr, row, false);
}

ir::ExprPtr lower_option_unwrap(Lowering& lo, const Expr& expr, const Builtin& row) {
  const std::string& name = expr.text;
  const Span& span = expr.span;
  expect_args(expr, "." + name + "()", row.arity);
  if (expr.a->kind == ExprKind::Name) {
    const auto local = lookup(lo, expr.a->text);
    if (local && lo.results.contains(local->id)) refuse_as(row, span, expr.a->text, name);
  }
  // None panics with Rust's message (or expect's), which no `match` takes for an Err.
  const ir::BindingId value = hoisted(lo, span, lower_value(lo, *expr.a));
  ir::ExprPtr message = string(std::string(msg::kUnwrapNone), span);
  if (!expr.items.empty()) {
    message = lower_value(lo, *expr.items.front());
    if (!std::holds_alternative<ir::Const>(message->node)) {
      message = node(ir::BindingRef{hoisted(lo, span, std::move(message))}, span);
    }
  }
  ir::If none;
  none.test = is_null(node(ir::BindingRef{value}, span), span);
  none.then.push_back(stmt(ir::Throw{std::move(message)}, span));
  lo.prelude->push_back(stmt(std::move(none), span));
  return node(ir::BindingRef{value}, span);
}

ir::ExprPtr lower_unwrap_or(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  if (holds_result(lo, *expr.a)) refuse_as(row, expr.span, expr.text);
  return node(ir::Logical{ir::LogicalOp::Nullish, lower_value(lo, *expr.a),
                          lower_value(lo, *expr.items.front())},
              expr.span);
}

// The closure runs only for None, as Rust's does.
ir::ExprPtr lower_unwrap_or_else(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  if (holds_result(lo, *expr.a)) refuse_as(row, expr.span, expr.text);
  return on_none(lo, expr, [&](ir::BindingId value, ir::If& none) {
    auto made = apply(lo, *expr.items.front(), {}, none.then, {}, true);
    none.then.push_back(stmt(
        ir::Assign{node(ir::BindingRef{value}, expr.span), std::move(made), std::nullopt},
        expr.span));
  });
}

// An Err is thrown where it is made, as `Err(e)` is.
ir::ExprPtr lower_ok_or(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  return on_none(lo, expr, [&](ir::BindingId, ir::If& none) {
    throw_err(lo, lower_value(lo, *expr.items.front()), expr.span, none.then);
  });
}

ir::ExprPtr lower_ok_or_else(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  return on_none(lo, expr, [&](ir::BindingId, ir::If& none) {
    throw_err(lo, apply(lo, *expr.items.front(), {}, none.then), expr.span, none.then);
  });
}

// `o.map(f)` of a value the compiler cannot tell is no vector's chain.
ir::ExprPtr lower_option_map(Lowering& lo, const Expr& expr, const Builtin& row) {
  if (kind_of(lo, *expr.a) != Kind::Unknown) return nullptr;
  expect_args(expr, "." + expr.text + "()", row.arity);
  return on_none(lo, expr, [&](ir::BindingId value, ir::If& none) {
    const Span& span = expr.span;
    none.test = node(ir::Unary{ir::UnaryOp::Not, std::move(none.test)}, span);
    none.then.push_back(stmt(ir::Assign{node(ir::BindingRef{value}, span),
                                        apply(lo, *expr.items.front(), {value}, none.then, {}, true),
                                        std::nullopt},
                             span));
  });
}

// Any value's: lengths, text, copies and views.

ir::ExprPtr lower_len(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  if (kind_of(lo, *expr.a) == Kind::String) refuse(expr.span, msg::kStringLen);
  check_counted(lo, expr, row.text);
  return node(ir::Length{lower_read(lo, *expr.a, kAnyDepth)}, expr.span);
}

ir::ExprPtr lower_is_empty(Lowering& lo, const Expr& expr, const Builtin& row) {
  const Span& span = expr.span;
  expect_args(expr, "." + expr.text + "()", row.arity);
  if (kind_of(lo, *expr.a) == Kind::String) {
    return binary(ir::BinaryOp::Eq, lower_value(lo, *expr.a), string("", span), span);
  }
  check_counted(lo, expr, row.text);
  return binary(ir::BinaryOp::Eq, node(ir::Length{lower_read(lo, *expr.a, kAnyDepth)}, span),
                number(0, span), span);
}

ir::ExprPtr lower_to_string(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  return text_of(lo, *expr.a, expr.span);
}

// A copy is the value itself only where values are not shared.
ir::ExprPtr lower_clone(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  const Kind kind = kind_of(lo, *expr.a);
  if (kind != Kind::Number && kind != Kind::String && kind != Kind::Bool) {
    const ast::Type type = type_of(lo, *expr.a);
    if (copyable_whole(type, true)) {
      return copy_of(lo, lower_value(lo, *expr.a), through(shape_of_type(type)), expr.span);
    }
    check_cloned(lo, expr);
    refuse_as(row, expr.span, expr.text);
  }
  return lower_value(lo, *expr.a);
}

ir::ExprPtr lower_as_str(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  check_text_view(lo, expr);
  return lower_value(lo, *expr.a);
}

// A move or a conversion the engine's values need not make.
ir::ExprPtr lower_same(Lowering& lo, const Expr& expr, const Builtin& row) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  return lower_value(lo, *expr.a);
}

// Paths.

ir::ExprPtr lower_float_path(Lowering& lo, const Expr& call, const Builtin& row) {
  auto x = lower_value(lo, *call.items.front());
  return builtin(*row.helper, std::move(x),
                 row.arity == 2 ? lower_value(lo, *call.items.back()) : nullptr, call.span);
}

ir::ExprPtr lower_string_from(Lowering& lo, const Expr& call, const Builtin&) {
  return text_of(lo, *call.items.front(), call.span);
}

ir::ExprPtr lower_string_new(Lowering&, const Expr& call, const Builtin&) {
  return string("", call.span);
}

ir::ExprPtr lower_vec_new(Lowering&, const Expr& call, const Builtin&) {
  return node(ir::ArrayLit{}, call.span);
}

ir::ExprPtr lower_seconds(Lowering& lo, const Expr& call, const Builtin&) {
  return binary(ir::BinaryOp::Mul, lower_value(lo, *call.items.front()), number(1000, call.span),
                call.span);
}

ir::ExprPtr lower_millis(Lowering& lo, const Expr& call, const Builtin&) {
  return lower_value(lo, *call.items.front());
}

}  // namespace nrx_rust::lowering
