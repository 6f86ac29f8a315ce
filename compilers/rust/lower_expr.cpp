#include "compilers/rust/lower_expr.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "compilers/rust/lower_borrows.hpp"
#include "compilers/rust/lower_calls.hpp"
#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_durable.hpp"
#include "compilers/rust/lower_ints.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_match.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_refusals.hpp"
#include "compilers/rust/lower_stmt.hpp"
#include "compilers/rust/lower_unseen.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

ir::ExprPtr null_value(const Span& span) { return constant({nrx_ir::ConstValue::Null{}}, span); }

ir::ExprPtr lower_name(Lowering& lo, const Expr& expr) {
  if (const auto local = lookup(lo, expr.text)) return read_local(lo, *local, expr.span);
  if (const auto found = lo.constants.find(expr.text); found != lo.constants.end()) {
    return lower_constant(lo, *found->second);
  }
  if (expr.text == "None") return null_value(expr.span);
  if (const auto found = lo.functions.find(expr.text); found != lo.functions.end()) {
    // A closure call passes plain values, never the pair a `&mut` takes.
    const auto& params = lo.program.functions[found->second].params;
    if (std::ranges::any_of(params,
                            [](const ast::Param& p) { return p.type && takes_pair(*p.type); })) {
      refuse(expr.span, msg::kPairFunctionValue, expr.text);
    }
    return node(ir::FunctionRef{found->second}, expr.span);
  }
  if (lo.program.imports.contains(expr.text)) refuse(expr.span, msg::kNotAwaited, expr.text);
  refuse(expr.span, msg::kUnknownName, expr.text);
}

ir::ExprPtr lower_unary(Lowering& lo, const Expr& expr) {
  check_negated(lo, expr);
  if (expr.op == "-") {
    if (auto negated = lower_integer_negation(lo, expr)) return negated;
    return node(ir::Unary{ir::UnaryOp::Neg, lower_value(lo, *expr.a)}, expr.span);
  }
  if (expr.op == "!") {
    return node(ir::Unary{ir::UnaryOp::Not, lower_value(lo, *expr.a)}, expr.span);
  }
  if (expr.op == "&" && expr.is_mut) return lower_borrow(lo, expr);
  return lower_value(lo, *expr.a);  // a shared borrow or a dereference reads the value
}

// A value lowered with the statements it needs kept in `side`, which runs
// only on the path that needs the value.
ir::ExprPtr lower_aside(Lowering& lo, const Expr& expr, ir::Block& side) {
  const Prelude aside(lo, lo.prelude != nullptr ? &side : nullptr);
  return lower_value(lo, expr);
}

// A branch's value that needed statements: the branch becomes an `if`
// before the statement, each side storing its value in one binding.
ir::ExprPtr branch_value(Lowering& lo, const Span& span, ir::BindingId result, ir::ExprPtr test,
                         ir::Block then, ir::Block otherwise) {
  lo.prelude->push_back(stmt(ir::If{std::move(test), std::move(then), std::move(otherwise)}, span));
  return node(ir::BindingRef{result}, span);
}

ir::Stmt store(ir::BindingId result, ir::ExprPtr value, const Span& span) {
  return stmt(ir::Assign{node(ir::BindingRef{result}, span), std::move(value), std::nullopt}, span);
}

ir::ExprPtr lower_binary(Lowering& lo, const Expr& expr) {
  if (expr.op == "&&" || expr.op == "||") {
    check_condition(lo, *expr.a);
    check_condition(lo, *expr.b);
    auto left = lower_value(lo, *expr.a);
    ir::Block side;
    auto right = lower_aside(lo, *expr.b, side);
    if (side.empty()) {
      return node(ir::Logical{expr.op == "&&" ? ir::LogicalOp::And : ir::LogicalOp::Or,
                              std::move(left), std::move(right)},
                  expr.span);
    }
    const ir::BindingId result = hoisted(lo, expr.span, std::move(left));
    side.push_back(store(result, std::move(right), expr.span));
    auto test = node(ir::BindingRef{result}, expr.span);
    if (expr.op == "||") test = node(ir::Unary{ir::UnaryOp::Not, std::move(test)}, expr.span);
    return branch_value(lo, expr.span, result, std::move(test), std::move(side), {});
  }
  // A tuple is an array, which the engine compares by identity.
  if (comparison(expr.op) &&
      (!tuple_items(lo, *expr.a).empty() || !tuple_items(lo, *expr.b).empty())) {
    refuse(expr.span, msg::kTupleComparison);
  }
  check_operands(lo, expr);
  if (auto checked = lower_integer_binary(lo, expr)) return checked;
  const auto op = arithmetic(expr.op) ? arithmetic(expr.op) : comparison(expr.op);
  auto operands = lower_in_order(lo, {expr.a.get(), expr.b.get()});
  return binary(*op, std::move(operands[0]), std::move(operands[1]), expr.span);
}

// A `match` used as a value: its arms store into a binding declared before
// the statement.
ir::ExprPtr lower_match_value(Lowering& lo, const Expr& expr) {
  const ir::BindingId target = hoisted(lo, expr.span);
  lower_match(lo, expr, Tail::Into, target, *lo.prelude);
  return node(ir::BindingRef{target}, expr.span);
}

// An `if` used as a value: both branches plain values.
ir::ExprPtr lower_if_value(Lowering& lo, const Expr& expr) {
  if (!expr.b) refuse(expr.span, msg::kIfWithoutElse);
  if (!simple(expr)) refuse(expr.span, msg::kBlockValue);
  check_condition(lo, *expr.a);
  auto test = lower_value(lo, *expr.a);
  ir::Block then, otherwise;
  auto yes = lower_aside(lo, *expr.block->tail, then);
  auto no = lower_aside(lo, *expr.b, otherwise);
  if (then.empty() && otherwise.empty()) {
    return node(ir::Cond{std::move(test), std::move(yes), std::move(no)}, expr.span);
  }
  const ir::BindingId result = hoisted(lo, expr.span);
  then.push_back(store(result, std::move(yes), expr.span));
  otherwise.push_back(store(result, std::move(no), expr.span));
  return branch_value(lo, expr.span, result, std::move(test), std::move(then), std::move(otherwise));
}

ir::ExprPtr lower_block_value(Lowering& lo, const Expr& expr) {
  if (!simple(expr)) refuse(expr.span, msg::kBlockValue);
  if (!expr.block->tail) return null_value(expr.span);
  return lower_value(lo, *expr.block->tail);
}

// `vec![…]`, `[…]` and tuples are arrays.
ir::ExprPtr lower_array(Lowering& lo, const Expr& expr) {
  ir::ArrayLit array;
  array.elements = lower_stored_in_order(lo, pointers(expr.items));
  return node(std::move(array), expr.span);
}

// `value?`: a Result's Err is already thrown where it was made; in a
// function returning an Option, `None?` returns None from the function.
ir::ExprPtr lower_try(Lowering& lo, const Expr& expr) {
  const Span& span = expr.span;
  if (!lo.contexts.back().returns_option) return lower_value(lo, *expr.a);
  const ir::BindingId value = hoisted(lo, span, lower_value(lo, *expr.a));
  ir::If none;
  none.test = is_null(node(ir::BindingRef{value}, span), span);
  none.then.push_back(stmt(ir::Return{null_value(span)}, span));
  lo.prelude->push_back(stmt(std::move(none), span));
  return node(ir::BindingRef{value}, span);
}

ir::ExprPtr lower_await(Lowering& lo, const Expr& expr) {
  if (expr.a->kind == ExprKind::Call) {
    if (const auto op = operation(lo, *expr.a->a)) return lower_durable(lo, *op, *expr.a);
  }
  return lower_value(lo, *expr.a);
}

// format! joins its pieces; it starts from a string so that numbers are
// written out, not added.
ir::ExprPtr lower_format(Lowering& lo, const Expr& expr) {
  std::vector<ir::ExprPtr> pieces;
  for (const auto& item : expr.items) {
    if (item->kind != ExprKind::String) check_written(lo, *item, item->span);
    pieces.push_back(in_order(lo, pieces, [&] {
      return kind_of(lo, *item) == Kind::Number ? text_of(lo, *item, item->span)
                                                : lower_value(lo, *item);
    }));
  }
  ir::ExprPtr out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = std::move(pieces[i]);
    out = out ? binary(ir::BinaryOp::Add, std::move(out), std::move(piece), expr.span)
          : expr.items[i]->kind == ExprKind::String
              ? std::move(piece)
              : binary(ir::BinaryOp::Add, string("", expr.span), std::move(piece), expr.span);
  }
  return out ? std::move(out) : string("", expr.span);
}

// A struct literal: an object of its fields, each given once.
ir::ExprPtr lower_struct(Lowering& lo, const Expr& expr) {
  const ast::Struct& item = *lo.structs.at(expr.text);
  for (const auto& [field, type] : item.fields) {
    const auto found = std::ranges::find(expr.keys, field);
    if (found == expr.keys.end()) refuse(expr.span, msg::kMissingField, field, expr.text);
  }
  for (std::size_t i = 0; i < expr.keys.size(); ++i) {
    const auto field =
        std::ranges::find(item.fields, expr.keys[i], &std::pair<std::string, ast::Type>::first);
    if (field == item.fields.end()) {
      refuse(expr.items[i]->span, msg::kUnknownField, expr.text, expr.keys[i]);
    }
    check_declared(lo, field->second, *expr.items[i]);
  }
  return lower_object(lo, expr);
}

// Whether a closure body leaves by `return`, `break` or `continue`: lowered
// in place, it would leave the function or loop around it instead.
bool returns_early(const Expr& expr) {
  if (expr.kind == ExprKind::Return || expr.kind == ExprKind::Break ||
      expr.kind == ExprKind::Continue) {
    return true;
  }
  if (expr.kind == ExprKind::Closure) return false;
  if ((expr.a && returns_early(*expr.a)) || (expr.b && returns_early(*expr.b))) return true;
  for (const auto& item : expr.items) {
    if (returns_early(*item)) return true;
  }
  for (const auto& arm : expr.arms) {
    if (returns_early(*arm.body) || (arm.guard && returns_early(*arm.guard))) return true;
  }
  if (expr.block) {
    for (const auto& s : expr.block->stmts) {
      if (s.expr && returns_early(*s.expr)) return true;
    }
    if (expr.block->tail && returns_early(*expr.block->tail)) return true;
  }
  return false;
}

// A parameter the closure's callers could not hand a place to.
void check_closure_params(const Expr& closure) {
  for (const ast::Param& param : closure.closure->params) {
    if (param.type && takes_pair(*param.type)) refuse(param.type->span, msg::kClosureBorrow);
  }
}

}  // namespace

bool simple(const Expr& expr) {
  if (expr.kind == ExprKind::Block) {
    return expr.block->stmts.empty() && (!expr.block->tail || simple(*expr.block->tail));
  }
  if (expr.kind == ExprKind::If) {
    return expr.b && expr.block->stmts.empty() && expr.block->tail && simple(*expr.block->tail) &&
           simple(*expr.b);
  }
  return !statement_only(expr.kind) && expr.kind != ExprKind::Match;
}

ir::ExprPtr lower_value(Lowering& lo, const Expr& expr) {
  const Span& span = expr.span;
  switch (expr.kind) {
    case ExprKind::Number: return number(expr.number, span);
    case ExprKind::String: return string(expr.text, span);
    case ExprKind::Bool: return constant({expr.number != 0}, span);
    case ExprKind::Unit: return null_value(span);
    case ExprKind::Name: return lower_name(lo, expr);
    case ExprKind::Path: refuse(span, msg::kNotAValue, join_path(expr));
    case ExprKind::Unary: return lower_unary(lo, expr);
    case ExprKind::Binary: return lower_binary(lo, expr);
    case ExprKind::Cast: return lower_cast(lo, expr);
    case ExprKind::Call: return lower_call(lo, expr);
    case ExprKind::Method: return lower_method(lo, expr);
    case ExprKind::Field:
    case ExprKind::Member:
    case ExprKind::Index: return lower_access(lo, expr, 0);
    case ExprKind::Struct: return lower_struct(lo, expr);
    case ExprKind::Match: return lower_match_value(lo, expr);
    case ExprKind::If: return lower_if_value(lo, expr);
    case ExprKind::Block: return lower_block_value(lo, expr);
    case ExprKind::Closure: return lower_closure(lo, expr);
    case ExprKind::Vec:
    case ExprKind::Array:
    case ExprKind::Tuple: return lower_array(lo, expr);
    case ExprKind::Object: return lower_object(lo, expr);
    case ExprKind::Format: return lower_format(lo, expr);
    case ExprKind::Try: return lower_try(lo, expr);
    case ExprKind::Await: return lower_await(lo, expr);
    default: refuse_not_a_value(expr);
  }
}

ir::ExprPtr lower_access(Lowering& lo, const Expr& expr, int parts) {
  const Span& span = expr.span;
  if (expr.kind == ExprKind::Field) {
    return node(ir::Index{lower_read(lo, *expr.a, parts + 1), number(expr.number, span)}, span);
  }
  if (expr.kind == ExprKind::Member) {
    return node(ir::Member{lower_read(lo, *expr.a, parts + 1), expr.text}, span);
  }
  return lower_index(lo, expr, true, parts + 1);
}

// `&v[a..b]` and its open forms: a new vector of those elements, as
// `v[a..b].to_vec()` makes it; a range that does not fit panics as Rust's.
// A slice is read, never the place of a write.
ir::ExprPtr lower_slice(Lowering& lo, const Expr& expr, bool read) {
  const Expr& range = *expr.b;
  if (!read) refuse(expr.span, msg::kAssignTarget);
  std::vector<const Expr*> operands = {expr.a.get()};
  if (range.a) operands.push_back(range.a.get());
  if (range.b) operands.push_back(range.b.get());
  auto values = lower_in_order(lo, operands);
  ir::Builtin call{ir::BuiltinName::Slice, {}};
  call.args.push_back(std::move(values[0]));
  call.args.push_back(range.a ? std::move(values[1]) : null_value(range.span));
  ir::ExprPtr end = range.b ? std::move(values.back()) : null_value(range.span);
  if (range.inclusive) end = binary(ir::BinaryOp::Add, std::move(end), number(1, range.span), range.span);
  call.args.push_back(std::move(end));
  return node(std::move(call), expr.span);
}

// A string key reads a member (`value["total"]`); anything else indexes.
// An element read past the end of a vector fails the run as Rust's panic
// does; a `Value` read past its end is null, as serde_json's.
ir::ExprPtr lower_index(Lowering& lo, const Expr& expr, bool checked, int parts) {
  check_indexed(lo, expr);
  if (expr.b->kind == ExprKind::Range) return lower_slice(lo, expr, checked);
  if (expr.b->kind == ExprKind::String) {
    return node(ir::Member{lower_read(lo, *expr.a, parts), expr.b->text}, expr.span);
  }
  if (checked && kind_of(lo, *expr.a) == Kind::Vec) {
    if (!lo.checked_index) lo.checked_index = CheckedIndex{fresh(lo), fresh(lo), expr.span};
    const auto id = static_cast<std::uint32_t>(lo.program.functions.size());
    std::vector<ir::ExprPtr> args;
    args.push_back(lower_read(lo, *expr.a, parts));
    args.push_back(lower_value(lo, *expr.b));
    return node(ir::Call{id, std::move(args)}, expr.span);
  }
  return node(ir::Index{lower_read(lo, *expr.a, parts), lower_value(lo, *expr.b)}, expr.span);
}

// A string as it is, a number as Rust writes it (exact below 2^53, refused
// at run time above), anything else written out.
ir::ExprPtr text_of(Lowering& lo, const Expr& value, const Span& span) {
  check_written(lo, value, span);
  const Kind kind = kind_of(lo, value);
  if (kind == Kind::String) return lower_value(lo, value);
  if (kind == Kind::Number) {
    return builtin(ir::BuiltinName::IntToString, lower_value(lo, value), nullptr, span);
  }
  return binary(ir::BinaryOp::Add, string("", span), lower_value(lo, value), span);
}

// An object of `expr`'s keys and values, the values lowered in order.
ir::ExprPtr lower_object(Lowering& lo, const Expr& expr) {
  ir::ObjectLit object;
  auto values = lower_stored_in_order(lo, pointers(expr.items));
  for (std::size_t i = 0; i < expr.keys.size(); ++i) {
    object.members.push_back(ir::ObjectMember{expr.keys[i], std::move(values[i])});
  }
  return node(std::move(object), expr.span);
}

ir::ExprPtr lower_closure(Lowering& lo, const Expr& expr) {
  check_closure_params(expr);
  auto function = std::make_unique<ir::Function>();
  function->name = "closure";
  function->span = span_of(expr.span);
  {
    const Scope captures(lo);
    if (expr.closure->moves) take_captures(lo, expr);
    const FunctionScope closure(lo, Context{false, {}});
    const Scope scope(lo);
    const Prelude prelude(lo, &function->body);
    lower_params(lo, expr.closure->params, *function);
    std::vector<Shape> values;
    const ClosureValues noted(lo, expr.closure.get(), &values);
    lower_result(lo, *expr.closure->body, function->body);
    lo.closure_results[&expr] = closure_result(*expr.closure, values);
  }
  return node(ir::FunctionExpr{std::move(function)}, expr.span);
}

ir::ExprPtr apply(Lowering& lo, const Expr& closure, const std::vector<ir::BindingId>& args,
                  ir::Block& out, const std::vector<const ast::Type*>& types, bool stored) {
  const Span& span = closure.span;
  // A `move` closure keeps its own copies from one call to the next: it is
  // made once, and called.
  if (closure.kind != ExprKind::Closure || closure.closure->moves) {
    std::vector<ir::ExprPtr> values;
    for (const ir::BindingId arg : args) values.push_back(node(ir::BindingRef{arg}, span));
    return node(ir::CallValue{lower_value(lo, closure), std::move(values)}, span);
  }
  const auto& params = closure.closure->params;
  if (params.size() != args.size()) {
    refuse(span, msg::kArgumentCount, "this closure", args.size(), params.size());
  }
  if (returns_early(*closure.closure->body)) refuse(span, msg::kClosureReturn);
  check_closure_params(closure);
  const Scope scope(lo);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ast::Pattern& pattern = params[i].pattern;
    const ast::Type* type = params[i].type ? &*params[i].type
                            : i < types.size() ? types[i]
                                               : nullptr;
    // An element of a type the compiler cannot tell is as unseen as a
    // parameter written without one.
    if (type != nullptr && type->kind == Kind::Unknown && type->form == ast::Type::Form::Plain &&
        type->returns.empty()) {
      type = nullptr;
    }
    if (pattern.shape == ast::Pattern::Shape::Name) {
      Local local;
      local.id = args[i];
      local.kind = type ? type->kind : Kind::Unknown;
      local.type = type ? type->name : "";
      // Without a type the parameter may be an array or tuple: a copy of it
      // is refused rather than shared.
      local.shape = type ? shape_of_type(*type) : Shape{Shape::Form::Unknown, {}};
      declare(lo, pattern.name, std::move(local));
      if (type) lo.types[args[i]] = *type;
    }
    if (pattern.shape == ast::Pattern::Shape::Tuple) {
      destructure(lo, pattern, args[i], out, {}, tuple_items_of(type));
    }
  }
  const Prelude prelude(lo, &out);
  const Expr& body = *closure.closure->body;
  if (simple(body)) return stored ? lower_stored(lo, body, Into::Any) : lower_value(lo, body);
  const ir::BindingId result = hoisted(lo, span);
  lower_into(lo, body, result, out);
  if (stored && copies(lo, body)) {
    return copy_of(lo, node(ir::BindingRef{result}, span), shape_of(lo, body), span);
  }
  return node(ir::BindingRef{result}, span);
}

ir::BindingId hoisted(Lowering& lo, const Span& span, ir::ExprPtr init) {
  if (lo.prelude == nullptr) refuse(span, msg::kNeedsStatements);
  const ir::BindingId id = fresh(lo);
  lo.prelude->push_back(stmt(ir::Declare{id, std::move(init)}, span));
  return id;
}

std::vector<ir::ExprPtr> lower_in_order(Lowering& lo, const std::vector<const Expr*>& operands) {
  std::vector<ir::ExprPtr> out;
  for (const Expr* operand : operands) {
    out.push_back(in_order(lo, out, [&] { return lower_value(lo, *operand); }));
  }
  return out;
}

}  // namespace nrx_rust::lowering
