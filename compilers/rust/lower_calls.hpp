// Calls and methods: the program's own functions and methods, the few
// library functions the subset knows, f64's, String's and Option's methods.
// Vector methods and iterator chains are the collections'.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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
// f64's methods that the back end's shared helpers compute.
std::optional<ir::BuiltinName> float_method(std::string_view name);

}  // namespace nrx_rust::lowering
