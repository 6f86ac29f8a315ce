// Calls and methods: the program's own functions and methods, the few
// library functions the subset knows, f64's, String's and Option's methods
// (their rows are builtins.cpp's). Vector methods and iterator chains are
// the collections'.
#pragma once

#include <cstdint>
#include <optional>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

ir::ExprPtr lower_call(Lowering& lo, const ast::Expr& expr);
ir::ExprPtr lower_method(Lowering& lo, const ast::Expr& expr);
// A method of the program's own: by the receiver's struct when the
// compiler knows it, else by the name when one struct alone has it.
std::optional<std::uint32_t> user_method(const Lowering& lo, const ast::Expr& expr);
// Argument `i` of a call of the program's `function` (a method's receiver
// is argument 0): a `&mut` f64, bool or String takes a pair over the
// argument's place; an array or tuple is copied where Rust copies it.
ir::ExprPtr lower_argument(Lowering& lo, const ast::Function& function, std::size_t i,
                           const ast::Expr& operand);

// The lowerings of builtins.cpp's rows (see LowerCall there): format
// arguments, numbers, Options, any value's methods, and paths.
ir::ExprPtr lower_fixed(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_padded(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_saturating_sub(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_saturating_add(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// `x.round()` and its kin, `a.min(b)` and `a.max(b)` of numbers.
ir::ExprPtr lower_float_method(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_is_some(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_is_none(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// `.unwrap()` and `.expect(m)` of an Option.
ir::ExprPtr lower_option_unwrap(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_unwrap_or(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_unwrap_or_else(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_ok_or(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_ok_or_else(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_option_map(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_len(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_is_empty(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_to_string(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// `.clone()` and `.to_owned()`.
ir::ExprPtr lower_clone(Lowering& lo, const ast::Expr& expr, const Builtin& row);
ir::ExprPtr lower_as_str(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// The receiver itself.
ir::ExprPtr lower_same(Lowering& lo, const ast::Expr& expr, const Builtin& row);
// `f64::round(x)` and its kin.
ir::ExprPtr lower_float_path(Lowering& lo, const ast::Expr& call, const Builtin& row);
ir::ExprPtr lower_string_from(Lowering& lo, const ast::Expr& call, const Builtin& row);
ir::ExprPtr lower_string_new(Lowering& lo, const ast::Expr& call, const Builtin& row);
ir::ExprPtr lower_vec_new(Lowering& lo, const ast::Expr& call, const Builtin& row);
// `Duration::from_secs(s)` and `from_secs_f64(s)`, `Duration::from_millis(ms)`.
ir::ExprPtr lower_seconds(Lowering& lo, const ast::Expr& call, const Builtin& row);
ir::ExprPtr lower_millis(Lowering& lo, const ast::Expr& call, const Builtin& row);

}  // namespace nrx_rust::lowering
