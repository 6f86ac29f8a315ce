// Statements: blocks and their last expression, `let`, `if`, loops, jumps,
// assignments and the statement-only methods that change a vector or string.
#pragma once

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// The statements of a block in a scope of their own, then its last
// expression as `tail` asks: dropped, returned, or stored in `target`.
void lower_block_into(Lowering& lo, const ast::Block& block, Tail tail, ir::BindingId target,
                      ir::Block& out);
// A block's last expression, or a `match` arm's body, as `tail` asks.
void lower_tail(Lowering& lo, const ast::Expr& expr, Tail tail, ir::BindingId target,
                ir::Block& out);
// An expression whose value is dropped.
void lower_effect_stmt(Lowering& lo, const ast::Expr& expr, ir::Block& out);
// A function's result: Ok(v) returns v, Err(e) throws e.
void lower_result(Lowering& lo, const ast::Expr& expr, ir::Block& out);
// `v.push(x)` of a vector, or of a String; `s.push_str(x)`: builtins.cpp's
// rows (see LowerStatement there).
void lower_push(Lowering& lo, const ast::Expr& expr, const Builtin& row, ir::Block& out);
void lower_push_str(Lowering& lo, const ast::Expr& expr, const Builtin& row, ir::Block& out);
// A value that needs statements, stored into `target` on each way through.
void lower_into(Lowering& lo, const ast::Expr& expr, ir::BindingId target, ir::Block& out);

}  // namespace nrx_rust::lowering
