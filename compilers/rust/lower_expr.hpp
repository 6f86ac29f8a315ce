// Expressions: values, operators, element and member reads, `format!`,
// struct and object literals, closures, and the statements an expression
// puts before the statement being lowered.
#pragma once

#include <cstddef>
#include <iterator>
#include <variant>
#include <vector>

#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// Whether the value needs no statements: no `if` or block with
// statements in its way (closures hold their own).
bool simple(const ast::Expr& expr);

ir::ExprPtr lower_value(Lowering& lo, const ast::Expr& expr);
// An Index, Member or Field read with `parts` accesses applied above it.
ir::ExprPtr lower_access(Lowering& lo, const ast::Expr& expr, int parts);
// `checked`: a read, not the place of an assignment; `parts` as for
// `lower_read` of the indexed value.
ir::ExprPtr lower_index(Lowering& lo, const ast::Expr& expr, bool checked, int parts);
// `&v[a..b]`, `&v[a..]`, `&v[..b]`, `&v[..]`: a `read`, never a place.
ir::ExprPtr lower_slice(Lowering& lo, const ast::Expr& expr, bool read);
// `x.to_string()` and its kin.
ir::ExprPtr text_of(Lowering& lo, const ast::Expr& value, const Span& span);
ir::ExprPtr lower_object(Lowering& lo, const ast::Expr& expr);
ir::ExprPtr lower_closure(Lowering& lo, const ast::Expr& expr);
// A closure's value for `args`: a closure literal is lowered in place, its
// parameters bound to the arguments' bindings (of the `types` known for
// them, by position, where the parameter declares none) and its statements
// added to `out`; any other value is called. A value `stored` (what `map`
// makes) is a copy where Rust copies it.
ir::ExprPtr apply(Lowering& lo, const ast::Expr& closure, const std::vector<ir::BindingId>& args,
                  ir::Block& out, const std::vector<const ast::Type*>& types = {},
                  bool stored = false);

// A new binding declared before the statement being lowered.
ir::BindingId hoisted(Lowering& lo, const Span& span, ir::ExprPtr init = nullptr);

// The next operand of a list evaluated left to right. When lowering it
// puts statements before the statement being lowered (a chain, a match),
// the operands before it that could see their effects are first stored in
// bindings there, so that they are still evaluated first.
template <class Lower>
ir::ExprPtr in_order(Lowering& lo, std::vector<ir::ExprPtr>& earlier, Lower lower) {
  const std::size_t mark = lo.prelude != nullptr ? lo.prelude->size() : 0;
  ir::ExprPtr value = lower();
  if (lo.prelude == nullptr || lo.prelude->size() == mark) return value;
  std::vector<ir::Stmt> stored;
  for (ir::ExprPtr& operand : earlier) {
    if (std::holds_alternative<ir::Const>(operand->node)) continue;
    if (const auto* ref = std::get_if<ir::BindingRef>(&operand->node);
        ref != nullptr && lo.ordered.contains(ref->binding)) {
      continue;
    }
    const ir::BindingId id = fresh(lo);
    lo.ordered.insert(id);
    const auto span = operand->span;
    stored.push_back(ir::Stmt{ir::Declare{id, std::move(operand)}, span});
    operand = ir::make(ir::BindingRef{id}, span);
  }
  lo.prelude->insert(lo.prelude->begin() + static_cast<std::ptrdiff_t>(mark),
                     std::make_move_iterator(stored.begin()),
                     std::make_move_iterator(stored.end()));
  return value;
}

std::vector<ir::ExprPtr> lower_in_order(Lowering& lo, const std::vector<const ast::Expr*>& operands);

}  // namespace nrx_rust::lowering
