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
// f64's methods that the back end's shared helpers compute.
std::optional<ir::BuiltinName> float_method(std::string_view name);

}  // namespace nrx_rust::lowering
