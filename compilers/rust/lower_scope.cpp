#include "compilers/rust/lower_scope.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "compilers/rust/lower_borrows.hpp"
#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_ints.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_stmt.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

void check_constant_value(const Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Number:
    case ExprKind::String:
    case ExprKind::Bool:
    case ExprKind::Unit: return;
    case ExprKind::Name:
      if (lo.constants.contains(expr.text)) return;
      break;
    case ExprKind::Unary:
      if (expr.op == "-" || expr.op == "!" || expr.op == "&") {
        return check_constant_value(lo, *expr.a);
      }
      break;
    case ExprKind::Binary:
      if (!arithmetic(expr.op)) break;
      check_constant_value(lo, *expr.a);
      return check_constant_value(lo, *expr.b);
    case ExprKind::Vec:
    case ExprKind::Array:
    case ExprKind::Tuple:
    case ExprKind::Struct:
    case ExprKind::Object:
      for (const auto& item : expr.items) check_constant_value(lo, *item);
      return;
    case ExprKind::Method:  // "text".to_string() and the like are not constant in Rust either
    default: break;
  }
  refuse(expr.span, msg::kConstantValue);
}

// How many element or member accesses reach a constant value's scalars.
int depth(const Lowering& lo, const Expr& value) {
  switch (value.kind) {
    case ExprKind::Vec:
    case ExprKind::Array:
    case ExprKind::Tuple:
    case ExprKind::Struct:
    case ExprKind::Object: {
      int deepest = 0;
      for (const auto& item : value.items) deepest = std::max(deepest, depth(lo, *item));
      return deepest + 1;
    }
    case ExprKind::Unary: return value.op == "&" ? depth(lo, *value.a) : 0;
    case ExprKind::Name: {
      const auto found = lo.constants.find(value.text);
      return found != lo.constants.end() ? depth(lo, *found->second->value) : 0;
    }
    default: return 0;
  }
}

}  // namespace

ir::BindingId fresh(Lowering& lo) { return lo.next_binding++; }

void declare(Lowering& lo, const std::string& name, ir::BindingId id, Kind kind, std::string type) {
  Local local;
  local.id = id;
  local.kind = kind;
  local.type = std::move(type);
  declare(lo, name, std::move(local));
}

void declare(Lowering& lo, const std::string& name, Local local) {
  local.function = lo.contexts.size();
  lo.scopes.back().emplace_back(name, std::move(local));
}

std::optional<Local> lookup(const Lowering& lo, const std::string& name) {
  if (lo.in_constant) return std::nullopt;
  for (auto scope = lo.scopes.rbegin(); scope != lo.scopes.rend(); ++scope) {
    for (auto it = scope->rbegin(); it != scope->rend(); ++it) {
      if (it->first == name) return it->second;
    }
  }
  return std::nullopt;
}

std::optional<ast::Op> operation(const Lowering& lo, const Expr& callee) {
  if (callee.kind != ExprKind::Name || lookup(lo, callee.text)) return std::nullopt;
  const auto found = lo.program.imports.find(callee.text);
  if (found == lo.program.imports.end()) return std::nullopt;
  return found->second;
}

// Parameters bind names; a tuple parameter is taken apart at the top of
// the body. A `&mut` f64, bool or String parameter holds the caller's
// [get, set]; the entry's, called by no program, its own value.
void lower_params(Lowering& lo, const std::vector<ast::Param>& params, ir::Function& out) {
  std::vector<std::tuple<const ast::Param*, ir::BindingId, Shape>> tuples;
  for (const ast::Param& param : params) {
    const ir::BindingId id = fresh(lo);
    out.params.push_back(ir::Param{id, std::nullopt});
    if (param.type) lo.types[id] = *param.type;
    Local local;
    local.id = id;
    local.kind = param.type ? param.type->kind : Kind::Unknown;
    local.type = param.type ? param.type->name : "";
    // A closure's parameter written without a type may be an array or
    // tuple: a copy of it is refused rather than shared.
    local.shape = param.type ? shape_of_type(*param.type) : Shape{Shape::Form::Unknown, {}};
    local.is_mut = param.pattern.is_mut;
    local.fixed = !param.pattern.is_mut;
    if (param.type) local.numeric = numeric_of(*param.type);
    if (param.type && takes_pair(*param.type)) {
      if (lo.contexts.back().entry) {
        local.alias = Place{id, {}};
      } else {
        local.pair = true;
      }
    } else if (param.type && param.type->borrow == ast::Type::Borrow::Mut) {
      local.mut_borrow = true;
    }
    if (param.pattern.shape == ast::Pattern::Shape::Name) {
      declare(lo, param.pattern.name, std::move(local));
    } else if (param.pattern.shape == ast::Pattern::Shape::Tuple) {
      tuples.emplace_back(&param, id, local.shape);
    }
  }
  for (const auto& [param, id, shape] : tuples) {
    destructure(lo, param->pattern, id, out.body, shape, tuple_items_of(param->type ? &*param->type : nullptr));
  }
}

// A `let` without a value: every name of the pattern, undefined.
void declare_pattern(Lowering& lo, const ast::Pattern& pattern, Kind kind, ir::Block& out) {
  if (pattern.shape == ast::Pattern::Shape::Tuple) {
    for (const auto& item : pattern.items) declare_pattern(lo, item, Kind::Unknown, out);
    return;
  }
  if (pattern.shape == ast::Pattern::Shape::Wild) return;
  const ir::BindingId id = fresh(lo);
  out.push_back(stmt(ir::Declare{id, nullptr}, pattern.span));
  Local local;
  local.id = id;
  local.kind = kind;
  local.is_mut = pattern.is_mut;
  declare(lo, pattern.name, std::move(local));
}

// The value first, then the names: `let x = x + 1.0;` reads the old `x`.
// An array or tuple is copied where Rust copies it; a borrow binds the
// name to its place.
void bind(Lowering& lo, const ast::Pattern& pattern, const Expr& value, Kind kind, ir::Block& out,
          std::string type, const std::optional<ast::Type>& declared) {
  if (pattern.shape == ast::Pattern::Shape::Wild) return lower_effect_stmt(lo, value, out);
  if (bind_borrow(lo, pattern, value)) return;
  // A tuple pattern takes the value apart: its parts are what is copied.
  const bool named = pattern.shape == ast::Pattern::Shape::Name;
  const Into into = named && !pattern.is_mut ? Into::Fixed : Into::Any;
  const ir::BindingId id = fresh(lo);
  if (simple(value)) {
    out.push_back(stmt(
        ir::Declare{id, named ? lower_stored(lo, value, into) : lower_value(lo, value)},
        value.span));
  } else {
    out.push_back(stmt(ir::Declare{id, nullptr}, value.span));
    lower_into(lo, value, id, out);
    if (named && copies(lo, value)) {
      const Span& span = value.span;
      out.push_back(stmt(ir::Assign{node(ir::BindingRef{id}, span),
                                    copy_of(lo, node(ir::BindingRef{id}, span),
                                            shape_of(lo, value), span),
                                    std::nullopt},
                         span));
    }
  }
  const Shape shape = declared ? shape_of_type(*declared) : shape_of(lo, value);
  if (named) {
    Local local;
    local.id = id;
    local.kind = kind;
    local.type = std::move(type);
    local.shape = shape;
    local.is_mut = pattern.is_mut;
    local.fixed = !pattern.is_mut;
    local.mut_borrow = declared && declared->borrow == ast::Type::Borrow::Mut;
    local.numeric = declared ? numeric_of(*declared) : numeric_of(lo, value);
    declare(lo, pattern.name, std::move(local));
  } else {
    destructure(lo, pattern, id, out, shape, tuple_items(lo, value));
  }
}

// Tuples are arrays: item i of the pattern is element i, copied where it is
// an array or tuple itself, of the kind, struct and integer type `items`
// tells where it tells one.
void destructure(Lowering& lo, const ast::Pattern& pattern, ir::BindingId source, ir::Block& out,
                 const Shape& shape, const std::vector<ast::Type>& items) {
  for (std::size_t i = 0; i < pattern.items.size(); ++i) {
    const ast::Pattern& item = pattern.items[i];
    if (item.shape == ast::Pattern::Shape::Wild) continue;
    const ir::BindingId id = fresh(lo);
    const Shape part = shape.form == Shape::Form::Tuple && i < shape.items.size()
                           ? shape.items[i]
                           : Shape{};
    auto element = node(ir::Index{node(ir::BindingRef{source}, item.span),
                                  number(static_cast<double>(i), item.span)},
                        item.span);
    if (copied(part)) element = copy_of(lo, std::move(element), part, item.span);
    out.push_back(stmt(ir::Declare{id, std::move(element)}, item.span));
    const ast::Type* type = i < items.size() ? &items[i] : nullptr;
    if (item.shape == ast::Pattern::Shape::Name) {
      Local local;
      local.id = id;
      local.kind = type ? type->kind : Kind::Unknown;
      local.type = type ? type->name : "";
      local.shape = part;
      if (type) lo.types[id] = *type;
      local.is_mut = item.is_mut;
      local.fixed = !item.is_mut;
      // Only an integer type is told: an item's f64 may be an untyped literal.
      if (type && !type->integer.empty()) local.numeric = numeric_of(*type);
      declare(lo, item.name, std::move(local));
    } else {
      destructure(lo, item, id, out, part, tuple_items_of(type));
    }
  }
}

// A constant's value is built from literals, vectors, struct literals,
// arithmetic and earlier constants; each use builds it anew, as Rust
// copies a `const` into each place that names it.
void check_constant(Lowering& lo, const ast::Constant& constant) {
  check_constant_value(lo, *constant.value);
  if (lo.constants.contains(constant.name) || lo.functions.contains(constant.name)) {
    refuse(constant.span, msg::kDuplicateConstant, constant.name);
  }
  lo.constants.emplace(constant.name, &constant);
}

ir::ExprPtr lower_constant(Lowering& lo, const ast::Constant& constant) {
  const InConstant in_constant(lo);
  return lower_value(lo, *constant.value);
}

// A vector, tuple or struct constant read in place is the one built at the
// start of the execution, not a copy of its own, where the read cannot
// hand out a part that the program might then change: `parts` element or
// member accesses must reach its scalars (`RATES[i]`, `PLANS[i].price`),
// or the read takes no part at all (`RATES.len()`: any `parts` above the
// constant's depth).
ir::ExprPtr lower_read(Lowering& lo, const Expr& expr, int parts) {
  if (expr.kind == ExprKind::Name && !lookup(lo, expr.text) && !lo.in_constant) {
    const int deep = depth(lo, expr);
    if (deep > 0 && deep <= parts) {
      const auto [at, added] = lo.shared.emplace(expr.text, 0);
      if (added) at->second = fresh(lo);
      return node(ir::BindingRef{at->second}, expr.span);
    }
  }
  if (expr.kind == ExprKind::Index || expr.kind == ExprKind::Member ||
      expr.kind == ExprKind::Field) {
    return lower_access(lo, expr, parts);
  }
  return lower_value(lo, expr);
}

}  // namespace nrx_rust::lowering
