/*
 * Turns Rust's `&mut` borrows into reads and writes of places. borrow_of resolves a borrowed
 * expression to a Place, which is a base binding followed by field, member and index steps, with
 * each index hoisted once; it can also resolve to an existing [get, set] pair. bind_borrow and
 * bind_element_aliases declare locals that carry such a place. read_local and lower_write_through
 * then send each read and write of those locals to the place or through the pair's closures.
 */
#include "compilers/rust/lower_borrows.hpp"

#include <memory>
#include <string>
#include <utility>

#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

bool scalar(Kind kind) {
  return kind == Kind::Number || kind == Kind::String || kind == Kind::Bool;
}

bool is_deref(const Expr& expr) { return expr.kind == ExprKind::Unary && expr.op == "*"; }

// The binding a name reads, when the name is a binding's.
std::optional<Local> local_named(const Lowering& lo, const Expr& expr) {
  if (expr.kind != ExprKind::Name) return std::nullopt;
  return lookup(lo, expr.text);
}

bool is_borrow(const std::optional<Local>& local) { return local && (local->alias || local->pair); }

// What a `&mut` stands for: a place, or a `&mut` parameter's pair passed on.
struct Borrowed {
  std::optional<Place> place;
  std::optional<ir::BindingId> pair;
};

Borrowed borrowed(const Local& local) {
  // A pair parameter's binding holds the [get, set] array itself; any other plain local is its own
  // place, with no steps.
  if (local.pair) return {std::nullopt, local.id};
  if (local.alias) return {local.alias, std::nullopt};
  return {Place{local.id, {}}, std::nullopt};
}

// A value that is no place: Rust borrows a temporary holding it.
Borrowed temporary(Lowering& lo, const Expr& expr) {
  return {Place{hoisted(lo, expr.span, lower_value(lo, expr)), {}}, std::nullopt};
}

// `v[i]` borrowed past the end of a vector panics where it is borrowed.
void check_index(Lowering& lo, const Expr& vector, const Place& place, ir::BindingId index,
                 const Span& span) {
  // Only vectors are checked. The checker is requested once, with two fresh parameter bindings and
  // the first checked span. The call is a bare statement in the prelude that runs before the
  // borrow, so a bad index throws there; its result is dropped.
  if (kind_of(lo, vector) != Kind::Vec) return;
  if (!lo.checked_index) lo.checked_index = CheckedIndex{fresh(lo), fresh(lo), span};
  std::vector<ir::ExprPtr> args;
  args.push_back(place_expr(place, span));
  args.push_back(node(ir::BindingRef{index}, span));
  const auto id = static_cast<std::uint32_t>(lo.program.functions.size());
  lo.prelude->push_back(stmt(ir::ExprStmt{node(ir::Call{id, std::move(args)}, span)}, span));
}

// The place `expr` names, its indexes evaluated now, once.
Borrowed borrow_of(Lowering& lo, const Expr& expr) {
  const Span& span = expr.span;
  switch (expr.kind) {
    case ExprKind::Name:
      if (const auto local = lookup(lo, expr.text)) return borrowed(*local);
      break;
    case ExprKind::Unary:
      // Any other unary operator falls to a temporary of its value. `*x` is the place of the
      // borrow `x`; a deref of anything else is refused.
      if (!is_deref(expr)) break;
      if (const auto local = local_named(lo, *expr.a); is_borrow(local)) return borrowed(*local);
      if (expr.a->kind == ExprKind::Name) refuse(span, msg::kDerefWrite, expr.a->text);
      refuse(span, msg::kDerefWriteValue);
    case ExprKind::Field:
    case ExprKind::Member:
    case ExprKind::Index: {
      Borrowed container = borrow_of(lo, *expr.a);
      // A pair has no place to step into, so the container's value is read now into a temporary
      // and the path starts there.
      if (!container.place) container = temporary(lo, *expr.a);
      Place place = *container.place;
      if (expr.kind == ExprKind::Field) {
        place.steps.emplace_back(expr.number);
      } else if (expr.kind == ExprKind::Member) {
        place.steps.emplace_back(expr.text);
      } else if (expr.b->kind == ExprKind::String) {
        place.steps.emplace_back(expr.b->text);
      } else {
        // For example, `v[i + 1].0` hoists `i + 1` into t, calls the checker on (v, t), and yields
        // the place v with steps [t, 0]. A string literal index needs no hoisting or check.
        const ir::BindingId index = hoisted(lo, expr.b->span, lower_value(lo, *expr.b));
        check_index(lo, *expr.a, place, index, span);
        place.steps.emplace_back(index);
      }
      return {std::move(place), std::nullopt};
    }
    default: break;
  }
  return temporary(lo, expr);
}

ir::ExprPtr pair_half(ir::BindingId pair, double half, const Span& span) {
  return node(ir::Index{node(ir::BindingRef{pair}, span), number(half, span)}, span);
}

// [get, set] over a place.
ir::ExprPtr pair_of(Lowering& lo, const Place& place, const Span& span) {
  // get and set read and write through the place's base and its hoisted index bindings, so the
  // index expressions are not evaluated again.
  auto get = std::make_unique<ir::Function>();
  get->name = "get";
  get->span = span_of(span);
  get->body.push_back(stmt(ir::Return{place_expr(place, span)}, span));
  auto set = std::make_unique<ir::Function>();
  set->name = "set";
  set->span = span_of(span);
  const ir::BindingId value = fresh(lo);
  set->params.push_back(ir::Param{value, std::nullopt});
  set->body.push_back(stmt(
      ir::Assign{place_expr(place, span), node(ir::BindingRef{value}, span), std::nullopt}, span));
  ir::ArrayLit pair;
  pair.elements.push_back(node(ir::FunctionExpr{std::move(get)}, span));
  pair.elements.push_back(node(ir::FunctionExpr{std::move(set)}, span));
  return node(std::move(pair), span);
}

ir::ExprPtr pair_argument(Lowering& lo, const Borrowed& borrow, const Span& span) {
  // A pair that is passed on keeps its own closures rather than being wrapped in new ones.
  if (borrow.pair) return node(ir::BindingRef{*borrow.pair}, span);
  return pair_of(lo, *borrow.place, span);
}

}  // namespace

bool takes_pair(const ast::Type& type) {
  return type.borrow == ast::Type::Borrow::Mut && scalar(type.kind);
}

bool borrows_collection(const ast::Type& type) {
  return type.kind == Kind::Vec || type.kind == Kind::Struct;
}

ir::ExprPtr read_local(Lowering& lo, const Local& local, const Span& span) {
  (void)lo;
  // A pair is read by calling element 0, its get, with no arguments.
  if (local.alias) return place_expr(*local.alias, span);
  if (local.pair) return node(ir::CallValue{pair_half(local.id, 0, span), {}}, span);
  return node(ir::BindingRef{local.id}, span);
}

ir::ExprPtr place_expr(const Place& place, const Span& span) {
  // Steps wrap the base from left to right: base b with steps [i, 1, "name"] gives b[i][1].name.
  ir::ExprPtr out = node(ir::BindingRef{place.base}, span);
  for (const Place::Step& step : place.steps) {
    if (const auto* index = std::get_if<ir::BindingId>(&step)) {
      out = node(ir::Index{std::move(out), node(ir::BindingRef{*index}, span)}, span);
    } else if (const auto* field = std::get_if<double>(&step)) {
      out = node(ir::Index{std::move(out), number(*field, span)}, span);
    } else {
      out = node(ir::Member{std::move(out), std::get<std::string>(step)}, span);
    }
  }
  return out;
}

bool bind_borrow(Lowering& lo, const ast::Pattern& pattern, const Expr& value) {
  const bool borrow = value.kind == ExprKind::Unary && value.op == "&" && value.is_mut;
  const auto moved = local_named(lo, value);  // `let r = x;` of a borrow moves it on
  if (!borrow && !is_borrow(moved)) return false;
  // A `_` pattern declares nothing and leaves the borrowed expression unlowered.
  if (pattern.shape == ast::Pattern::Shape::Wild) return true;
  if (pattern.shape != ast::Pattern::Shape::Name) refuse(pattern.span, msg::kBorrowPattern);
  // A moved borrow starts as a copy of the borrow's local, so it keeps that local's alias or pair.
  Local local = moved && !borrow ? *moved : Local{};
  if (borrow) {
    const Borrowed place = borrow_of(lo, *value.a);
    // For a pair, the id is the pair binding and the alias stays empty; for a place, the id is the
    // place's base.
    local.id = place.pair ? *place.pair : place.place->base;
    local.pair = place.pair.has_value();
    local.alias = place.place;
    local.kind = kind_of(lo, *value.a);
    local.type = struct_of(lo, *value.a);
    local.shape = Shape{Shape::Form::Ref, {shape_of(lo, *value.a)}};
  }
  local.is_mut = pattern.is_mut;
  local.fixed = false;
  local.mut_borrow = true;
  declare(lo, pattern.name, std::move(local));
  return true;
}

void bind_element_aliases(Lowering& lo, const ast::Pattern& pattern, Place element) {
  if (pattern.shape == ast::Pattern::Shape::Tuple) {
    // Each tuple position adds its index as a step, so `(a, b)` over the element v[i] binds a to
    // v[i][0] and b to v[i][1]. Shapes other than tuples and names bind nothing.
    for (std::size_t i = 0; i < pattern.items.size(); ++i) {
      Place item = element;
      item.steps.emplace_back(static_cast<double>(i));
      bind_element_aliases(lo, pattern.items[i], std::move(item));
    }
    return;
  }
  if (pattern.shape != ast::Pattern::Shape::Name) return;
  Local local;
  local.id = element.base;
  local.kind = Kind::Unknown;
  local.shape = Shape{Shape::Form::Ref, {}};
  local.is_mut = pattern.is_mut;
  local.alias = std::move(element);
  local.mut_borrow = true;
  declare(lo, pattern.name, std::move(local));
}

bool borrows_elements(const Lowering& lo, const Expr& iterable) {
  // A name borrows the elements only when it is a mutable borrow that is not a scalar's pair.
  if (iterable.kind == ExprKind::Unary && iterable.op == "&") return iterable.is_mut;
  const auto local = local_named(lo, iterable);
  return local && local->mut_borrow && !local->pair;
}

ir::ExprPtr lower_pair_argument(Lowering& lo, const Expr& arg, std::string_view callee) {
  if (arg.kind == ExprKind::Unary && arg.op == "&" && arg.is_mut) {
    return pair_argument(lo, borrow_of(lo, *arg.a), arg.span);
  }
  if (const auto local = local_named(lo, arg); is_borrow(local)) {
    return pair_argument(lo, borrowed(*local), arg.span);
  }
  refuse(arg.span, msg::kPairArgument, callee);
}

ir::ExprPtr lower_borrow(Lowering& lo, const Expr& expr) {
  // A scalar is a plain value here and has no place, so it is refused, and so is `&mut` of a range
  // index.
  if (scalar(kind_of(lo, *expr.a))) refuse(expr.span, msg::kScalarBorrow);
  if (expr.a->kind == ExprKind::Index && expr.a->b->kind == ExprKind::Range) {
    refuse(expr.span, msg::kMutSlice);
  }
  return lower_value(lo, *expr.a);
}

bool writes_through(const Lowering& lo, const Expr& target) {
  // `*x` is judged by x. A plain name that is no borrow is an ordinary write and gives false.
  const bool deref = is_deref(target);
  const Expr& name = deref ? *target.a : target;
  if (is_borrow(local_named(lo, name))) return true;
  if (!deref) return false;
  if (name.kind == ExprKind::Name) refuse(target.span, msg::kDerefWrite, name.text);
  refuse(target.span, msg::kDerefWriteValue);
}

void lower_write_through(Lowering& lo, const Expr& target, std::optional<ir::BinaryOp> op,
                         ir::ExprPtr value, const Span& span, ir::Block& out) {
  // Reached only after writes_through returned true, so the local exists and holds a pair or an
  // alias.
  const auto local = local_named(lo, is_deref(target) ? *target.a : target);
  if (local->pair) {
    // `*x += 2` through a pair becomes set(get() + 2).
    if (op) value = binary(*op, read_local(lo, *local, span), std::move(value), span);
    std::vector<ir::ExprPtr> args;
    args.push_back(std::move(value));
    out.push_back(stmt(
        ir::ExprStmt{node(ir::CallValue{pair_half(local->id, 1, span), std::move(args)}, span)},
        span));
    return;
  }
  // The operator stays in the assignment, so the compound write applies to the place itself.
  out.push_back(stmt(ir::Assign{place_expr(*local->alias, span), std::move(value), op}, span));
}

}  // namespace nrx_rust::lowering
