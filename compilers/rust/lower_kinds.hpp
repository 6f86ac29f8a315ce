// What the compiler can tell of a value's type without running it: its
// kind, the struct it is, whether it is a Result of the program's.
#pragma once

#include <optional>
#include <string>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

ast::Kind kind_of(const Lowering& lo, const ast::Expr& expr);
// The struct a value is, when the compiler can tell: "" otherwise.
std::string struct_of(const Lowering& lo, const ast::Expr& expr);
// Whether the value is what a function of the program declared to return
// as a Result: its Err is thrown where it is made.
bool returns_result(const Lowering& lo, const ast::Expr& expr);
// The kind of the error of a Result made where `expr` stands (a call of the
// program's that returns one, an awaited operation, `map_err`, `ok_or`);
// nothing when `expr` makes no Result.
std::optional<ast::Kind> result_error(const Lowering& lo, const ast::Expr& expr);

}  // namespace nrx_rust::lowering
