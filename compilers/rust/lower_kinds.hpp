// What the compiler can tell of a value's type without running it: the
// type written for it, or the one Rust infers from what the value is made
// of; its kind, the struct it is, whether it is a Result of the program's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// A value's type as far as the compiler can tell: the type written for the
// binding, field, parameter or function result it comes from, or the one
// Rust infers from what makes it (a literal, a vector's elements, a
// closure's value, a chain's adapters); Kind::Unknown where it cannot tell.
// An Option or a Result is written as such: `held` looks through it.
ast::Type type_of(const Lowering& lo, const ast::Expr& expr);
// What an Option or a Result holds (its Ok), the type itself otherwise: the
// engine's value of an Option is its content or null, and a Result's Err is
// thrown where it is made.
ast::Type held(const ast::Type& type);
// The type a closure gives when called with arguments of `args`: its
// `-> T`, else what its body gives with its parameters of those types (a
// closure literal), or what a function value's type says it returns.
ast::Type called_type(const Lowering& lo, const ast::Expr& callee,
                      const std::vector<ast::Type>& args);

ast::Kind kind_of(const Lowering& lo, const ast::Expr& expr);
// The struct a value is, when the compiler can tell: "" otherwise.
std::string struct_of(const Lowering& lo, const ast::Expr& expr);
// The types of a tuple's elements, as far as the compiler can tell: a tuple
// literal's, a binding's or a constant's declared tuple type, a tuple a
// function of the program returns (also through `?`, `unwrap` and
// `expect`). Empty when it cannot tell.
std::vector<ast::Type> tuple_items(const Lowering& lo, const ast::Expr& expr);
// A tuple type's items; empty for any other type, or none.
std::vector<ast::Type> tuple_items_of(const ast::Type* type);
// The type of the elements a `for` loop, a chain or a sort walks (`v`,
// `&v`, `v.iter()`, a chain's adapters), where the compiler can tell it.
std::optional<ast::Type> element_type(const Lowering& lo, const ast::Expr& iterable);
// The type of a vector or tuple literal, as far as its items tell (a
// vector's elements are of one type: its first item tells).
std::optional<ast::Type> literal_type(const Lowering& lo, const ast::Expr& expr);
// The kind of the error of a Result made where `expr` stands (a call of the
// program's that returns one, an awaited operation, `map_err`, `ok_or`);
// nothing when `expr` makes no Result.
std::optional<ast::Kind> result_error(const Lowering& lo, const ast::Expr& expr);

}  // namespace nrx_rust::lowering
