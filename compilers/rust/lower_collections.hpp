// Vectors and iterator chains: a chain runs as one loop with its closures
// lowered in place; `contains`, `join` and `extend` are loops of their own,
// the sorts a call of the back end's sort.
#pragma once

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// An iterator is `iter()` (or `into_iter()`) and the adapters after it:
// that `iter()` call, or null when the value is no iterator.
const ast::Expr* chain_root(const ast::Expr& expr);

// A terminal method on a chain, or a chain of adapters used as a value
// (collected into a vector); null when `expr` is neither.
ir::ExprPtr lower_chain_method(Lowering& lo, const ast::Expr& expr);
// A chain collects into a vector only: what it is collected into, as the
// turbofish or a `let` writes it, must be one.
void check_collected(const ast::Type& type, const Span& span);
// Whether `expr` is a chain's `.collect()`.
bool collects(const ast::Expr& expr);
// Vec's methods that are values; null when `expr` is none of them.
ir::ExprPtr lower_vec_method(Lowering& lo, const ast::Expr& expr);
// `v.extend(values)`: each pushed in turn.
void lower_extend(Lowering& lo, const ast::Expr& expr, ir::Block& out);
// `v.sort_by_key(|x| key)` and `v.sort_by(|a, b| ka.partial_cmp(&kb)…)`.
void lower_sort(Lowering& lo, const ast::Expr& expr, ir::Block& out);

}  // namespace nrx_rust::lowering
