// `match` and `if let`: the scrutinee once, the arms as a chain of `if`s;
// a Result matched or unwrapped where it is made, and the Err that the
// program throws.
#pragma once

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// Whether the program holds a `match` (or `if let`) on Ok or Err.
bool matches_result(const ast::Block& block);

void lower_match(Lowering& lo, const ast::Expr& expr, Tail tail, ir::BindingId target,
                 ir::Block& out);

// The lowerings of builtins.cpp's rows (see LowerCall there) for a Result
// made where it stands: its Err caught as a `match` catches it, then
// Rust's panic or the Err mapped thrown. Null when the receiver makes no
// Result (`.map_err()` is refused there).
ir::ExprPtr lower_is_ok(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_is_err(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// `.unwrap()` and `.expect(m)`.
ir::ExprPtr lower_result_unwrap(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_map_err(Lowering& lo, const ast::Expr& expr, const Builtin& row);

// A program's Err is thrown; so are a panic and a helper's refusal, which
// no `match` may take for an Err. Where the program matches a Result, each
// Err it throws first raises a flag (element 0 of a constant), and the
// match takes only a throw that raised it.
void throw_err(Lowering& lo, ir::ExprPtr value, const Span& span, ir::Block& out);

}  // namespace nrx_rust::lowering
