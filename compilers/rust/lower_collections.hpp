// Vectors and iterator chains: a chain runs as one loop with its closures
// lowered in place; `contains`, `join` and `extend` are loops of their own,
// the sorts a call of the back end's sort. Their rows are builtins.cpp's.
#pragma once

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// An iterator is `iter()` (or `into_iter()`) and the adapters after it:
// that `iter()` call, or null when the value is no iterator.
const ast::Expr* chain_root(const ast::Expr& expr);
// A chain collects into a vector only: what it is collected into, as the
// turbofish or a `let` writes it, must be one.
void check_collected(const ast::Type& type, const Span& span);
// Whether `expr` is a chain's `.collect()`.
bool collects(const ast::Expr& expr);

// The lowerings of builtins.cpp's rows (see LowerCall there). A chain of
// adapters used as a value is collected into a vector; a terminal method
// lowers the chain before it, and is null on anything else.
ir::ExprPtr lower_chain_value(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_sum(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_count(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_any(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_all(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_find(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_position(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_max(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_min(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_fold(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_collect(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// A terminal method the subset has no loop for: refused on a chain.
ir::ExprPtr refuse_on_chain(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// Vec's methods that are values: null on a value that is no vector.
ir::ExprPtr lower_first(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_last(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_get(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_contains(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_join(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// `v.extend(values)`: each pushed in turn.
void lower_extend(Lowering& lo, const ast::Expr& expr, const Builtin& row, ir::Block& out);
// `v.sort_by(|a, b| ka.partial_cmp(&kb)…)` and `v.sort_by_key(|x| key)`.
void lower_sort_by(Lowering& lo, const ast::Expr& expr, const Builtin& row, ir::Block& out);
void lower_sort_by_key(Lowering& lo, const ast::Expr& expr, const Builtin& row, ir::Block& out);

}  // namespace nrx_rust::lowering
