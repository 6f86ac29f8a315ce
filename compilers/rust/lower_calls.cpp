#include "compilers/rust/lower_calls.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

// The methods of Rust's library that the subset knows, besides the
// statements `push` and `push_str`.
constexpr std::array<std::string_view, 9> kMethods = {
    "len", "is_empty", "to_string", "clone", "to_owned", "iter", "into_iter", "as_str", "into"};

// Methods only a string has: text work, which the engine cannot do.
constexpr std::array<std::string_view, 24> kStringMethods = {
    "to_uppercase", "to_lowercase", "to_ascii_uppercase", "to_ascii_lowercase", "trim",
    "trim_start",   "trim_end",     "split",              "split_whitespace",   "splitn",
    "rsplit",       "lines",        "replace",            "replacen",           "chars",
    "bytes",        "char_indices", "starts_with",        "ends_with",          "strip_prefix",
    "strip_suffix", "parse",        "repeat",             "find"};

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
  const Span& span = expr.span;
  if (const auto found = lo.functions.find(name); found != lo.functions.end()) {
    expect_args(expr, name, lo.program.functions[found->second].params.size());
    return node(ir::Call{found->second, lower_arguments(lo, found->second, pointers(expr.items))},
                span);
  }
  if (segments[segments.size() - 2] == "f64") {
    if (const auto rounding = float_method(segments.back())) {
      const bool two = *rounding == ir::BuiltinName::Min || *rounding == ir::BuiltinName::Max;
      expect_args(expr, name, two ? 2 : 1);
      auto x = lower_value(lo, *expr.items.front());
      return builtin(*rounding, std::move(x), two ? lower_value(lo, *expr.items.back()) : nullptr,
                     span);
    }
  }
  if (name == "String::from") {
    expect_args(expr, name, 1);
    return text_of(lo, *expr.items.front(), span);
  }
  if (name == "String::new") {
    expect_args(expr, name, 0);
    return string("", span);
  }
  if (name == "Vec::new") {
    expect_args(expr, name, 0);
    return node(ir::ArrayLit{}, span);
  }
  if (name == "Duration::from_secs" || name == "Duration::from_secs_f64") {
    expect_args(expr, name, 1);
    return binary(ir::BinaryOp::Mul, lower_value(lo, *expr.items.front()), number(1000, span),
                  span);
  }
  if (name == "Duration::from_millis") {
    expect_args(expr, name, 1);
    return lower_value(lo, *expr.items.front());
  }
  for (const auto& segment : segments) refuse_library(segment, expr.a->span);
  refuse(expr.a->span, msg::kPath, join_path(*expr.a));
}

// Option's methods: an Option is its value, or null for None. (A Result's
// are taken apart where it is made, with the matches.)
ir::ExprPtr lower_option_method(Lowering& lo, const Expr& expr) {
  const std::string& name = expr.text;
  const Span& span = expr.span;
  if (name == "is_some" || name == "is_none") {
    expect_args(expr, "." + name + "()", 0);
    auto test = is_null(lower_value(lo, *expr.a), span);
    return name == "is_none" ? std::move(test)
                             : node(ir::Unary{ir::UnaryOp::Not, std::move(test)}, span);
  }
  if (name == "unwrap" || name == "expect") {
    expect_args(expr, "." + name + "()", name == "unwrap" ? 0 : 1);
    if (expr.a->kind == ExprKind::Name) {
      const auto local = lookup(lo, expr.a->text);
      if (local && lo.results.contains(local->id)) {
        refuse(span, msg::kResultBinding, expr.a->text, name);
      }
    }
    // None panics with Rust's message, which no `match` takes for an Err.
    const ir::BindingId value = hoisted(lo, span, lower_value(lo, *expr.a));
    ir::ExprPtr message = string(std::string(msg::kUnwrapNone), span);
    if (name == "expect") {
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
  if (name == "unwrap_or") {
    expect_args(expr, ".unwrap_or()", 1);
    if (returns_result(lo, *expr.a)) refuse(span, msg::kResultUnwrapOr);
    return node(ir::Logical{ir::LogicalOp::Nullish, lower_value(lo, *expr.a),
                            lower_value(lo, *expr.items.front())},
                span);
  }
  if (name == "ok_or" || name == "ok_or_else" || name == "map") {
    if (name == "map" && kind_of(lo, *expr.a) != Kind::Unknown) return nullptr;
    expect_args(expr, "." + name + "()", 1);
    // An Err is thrown where it is made, as `Err(e)` is.
    const ir::BindingId value = hoisted(lo, span, lower_value(lo, *expr.a));
    const auto ref = [&] { return node(ir::BindingRef{value}, span); };
    const Expr& arg = *expr.items.front();
    ir::If none;
    none.test = is_null(ref(), span);
    if (name == "map") {
      none.test = node(ir::Unary{ir::UnaryOp::Not, std::move(none.test)}, span);
      none.then.push_back(
          stmt(ir::Assign{ref(), apply(lo, arg, {value}, none.then, {}, true), std::nullopt},
               span));
    } else {
      auto error = name == "ok_or" ? lower_value(lo, arg) : apply(lo, arg, {}, none.then);
      throw_err(lo, std::move(error), span, none.then);
    }
    lo.prelude->push_back(stmt(std::move(none), span));
    return ref();
  }
  return nullptr;
}

// A format argument with a width: a number, whose text the helper pads
// from a table of fill characters.
ir::ExprPtr lower_padded(Lowering& lo, const Expr& expr) {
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

// `x.round()` and its kin, `a.min(b)` and `a.max(b)` of numbers.
ir::ExprPtr lower_float_method(Lowering& lo, const Expr& expr, ir::BuiltinName rounding) {
  const std::string& name = expr.text;
  const bool two = rounding == ir::BuiltinName::Min || rounding == ir::BuiltinName::Max;
  expect_args(expr, "." + name + "()", two ? 1 : 0);
  if (two && (kind_of(lo, *expr.a) == Kind::String ||
              kind_of(lo, *expr.items.front()) == Kind::String)) {
    refuse(expr.span, msg::kStringMinMax, name);
  }
  auto value = lower_value(lo, *expr.a);
  return builtin(rounding, std::move(value), two ? lower_value(lo, *expr.items.front()) : nullptr,
                 expr.span);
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
ir::ExprPtr lower_saturating(Lowering& lo, const Expr& expr) {
  expect_args(expr, "." + expr.text + "()", 1);
  const Numeric numeric = numeric_of(lo, *expr.a);
  if (numeric.of != Numeric::Class::Integer) refuse(expr.span, msg::kSaturating, expr.text);
  const auto range = parsing::integer_range(numeric.type);
  auto operands = lower_in_order(lo, {expr.a.get(), expr.items.front().get()});
  const auto op = expr.text == "saturating_sub" ? ir::BinaryOp::Sub : ir::BinaryOp::Add;
  auto value = binary(op, std::move(operands[0]), std::move(operands[1]), expr.span);
  value = builtin(ir::BuiltinName::Max, std::move(value), number(range.min, expr.span), expr.span);
  return builtin(ir::BuiltinName::Min, std::move(value), number(range.max, expr.span), expr.span);
}

// The methods without arguments that any value may have: lengths, text,
// copies and views.
ir::ExprPtr lower_plain_method(Lowering& lo, const Expr& expr) {
  const Expr& receiver = *expr.a;
  const std::string& name = expr.text;
  const Span& span = expr.span;
  const Kind kind = kind_of(lo, receiver);
  if (std::ranges::find(kMethods, name) == kMethods.end()) {
    if (kind == Kind::String || std::ranges::find(kStringMethods, name) != kStringMethods.end()) {
      refuse(span, msg::kStringMethod, name);
    }
    refuse(span, msg::kMethod, name);
  }
  expect_args(expr, "." + name + "()", 0);
  if (name == "len") {
    if (kind == Kind::String) refuse(span, msg::kStringLen);
    check_counted(lo, expr);
    return node(ir::Length{lower_read(lo, receiver, kAnyDepth)}, span);
  }
  if (name == "is_empty") {
    if (kind == Kind::String) {
      return binary(ir::BinaryOp::Eq, lower_value(lo, receiver), string("", span), span);
    }
    check_counted(lo, expr);
    return binary(ir::BinaryOp::Eq, node(ir::Length{lower_read(lo, receiver, kAnyDepth)}, span),
                  number(0, span), span);
  }
  if (name == "to_string") return text_of(lo, receiver, span);
  if (name == "as_str") check_text_view(lo, expr);
  // A copy is the value itself only where values are not shared.
  if ((name == "clone" || name == "to_owned") && kind != Kind::Number && kind != Kind::String &&
      kind != Kind::Bool) {
    const ast::Type type = type_of(lo, receiver);
    if (copyable_whole(type, true)) {
      return copy_of(lo, lower_value(lo, receiver), through(shape_of_type(type)), span);
    }
    check_cloned(lo, expr);
    refuse(span, msg::kClone, name);
  }
  return lower_value(lo, receiver);  // a plain copy, a move or a view: the same value
}

}  // namespace

std::optional<ir::BuiltinName> float_method(std::string_view name) {
  static const std::map<std::string_view, ir::BuiltinName> kNames = {
      {"round", ir::BuiltinName::Round}, {"floor", ir::BuiltinName::Floor},
      {"ceil", ir::BuiltinName::Ceil},   {"trunc", ir::BuiltinName::Trunc},
      {"min", ir::BuiltinName::Min},     {"max", ir::BuiltinName::Max},
      {"abs", ir::BuiltinName::Abs}};
  const auto found = kNames.find(name);
  return found == kNames.end() ? std::nullopt : std::optional(found->second);
}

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
  const std::string& name = expr.text;
  const Span& span = expr.span;
  if (const auto method = user_method(lo, expr)) {
    expect_args(expr, "." + name + "()", lo.program.functions[*method].params.size() - 1);
    std::vector<const Expr*> operands = pointers(expr.items);
    operands.insert(operands.begin(), expr.a.get());
    return node(ir::Call{*method, lower_arguments(lo, *method, operands)}, span);
  }
  if (name == ast::kFixed) {
    // Rust writes an integer whole, whatever the precision.
    if (numeric_of(lo, *expr.a).of == Numeric::Class::Integer) {
      return builtin(ir::BuiltinName::IntToString, lower_value(lo, *expr.a), nullptr, span);
    }
    return builtin(ir::BuiltinName::FormatFixed, lower_value(lo, *expr.a),
                   number(expr.number, span), span);
  }
  if (name == ast::kPadded) return lower_padded(lo, expr);
  if (auto chained = lower_chain_method(lo, expr)) return chained;
  if (name == "saturating_sub" || name == "saturating_add") return lower_saturating(lo, expr);
  if (const auto rounding = float_method(name)) return lower_float_method(lo, expr, *rounding);
  if (auto vector = lower_vec_method(lo, expr)) return vector;
  if (auto result = lower_result_method(lo, expr)) return result;
  if (auto option = lower_option_method(lo, expr)) return option;
  if (name == "push" || name == "push_str" || name == "extend" || name == "sort_by" ||
      name == "sort_by_key") {
    refuse(span, msg::kStatementMethod, name);
  }
  return lower_plain_method(lo, expr);
}

}  // namespace nrx_rust::lowering
