// Rust's integer types over the engine's f64 numbers: where the compiler
// sees an integer type, `/` truncates and each operation that Rust's debug
// build checks (overflow, a zero divisor) is a call of a checked function
// that fails the run with Rust's panic text. Values past 2^53, where an f64
// stops being exact, fail the run rather than being rounded.
#pragma once

#include <vector>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

Numeric numeric_of(const ast::Type& type);
Numeric numeric_of(const Lowering& lo, const ast::Expr& expr);

// `a op b` where an operand has an integer type: its checked value, or
// null where the operation keeps its f64 form (a comparison). Refuses an
// integer mixed with an f64 or with another integer type.
ir::ExprPtr lower_integer_binary(Lowering& lo, const ast::Expr& expr);
// `target op= value` on an integer place: the checked value to store, or
// null where the update keeps its f64 form.
ir::ExprPtr lower_integer_update(Lowering& lo, const ast::Expr& assign);
// `-x` of an integer: null for an f64.
ir::ExprPtr lower_integer_negation(Lowering& lo, const ast::Expr& expr);
// `x as T`, to f64 or an integer type.
ir::ExprPtr lower_cast(Lowering& lo, const ast::Expr& expr);
// A value stored under a declared type: an integer and an f64 do not mix,
// and a literal must fit its type.
void check_declared(const Lowering& lo, const ast::Type& type, const ast::Expr& value);

// The checked operations the program used, after its own functions.
std::vector<ir::Function> integer_functions(Lowering& lo);

}  // namespace nrx_rust::lowering
