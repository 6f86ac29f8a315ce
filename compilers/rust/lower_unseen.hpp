// The operations the engine performs on one kind of value only: arithmetic,
// `<` and its kin, lengths, element and member reads, conditions, a value
// written as text, copies. Each is checked against what the compiler sees
// of its operands: where Rust would not take the operand either (a
// `serde_json::Value`, text compared with `<`), or the compiler cannot see
// its kind and the engine would take one kind for another, it is refused at
// its place with what to write instead. What Rust allows there and the
// engine does alike for every kind (`+` of numbers or of text) is not.
#pragma once

#include <string_view>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// `a op b`: arithmetic and comparisons.
void check_operands(const Lowering& lo, const ast::Expr& binary);
// `-x` and `!x`.
void check_negated(const Lowering& lo, const ast::Expr& unary);
// The test of an `if`, a `while`, a guard, an operand of `&&` and `||`.
void check_condition(const Lowering& lo, const ast::Expr& test);
// `.len()` and `.is_empty()`; `unseen_hint` says what they count where the
// compiler cannot see the receiver.
void check_counted(const Lowering& lo, const ast::Expr& method, std::string_view unseen_hint);
// `v[i]`, `v["key"]`, `v[key]`.
void check_indexed(const Lowering& lo, const ast::Expr& index);
// A value written as text: a `format!` argument, `.to_string()`.
void check_written(const Lowering& lo, const ast::Expr& value, const Span& span);
// `.clone()` and `.to_owned()` of a value that is not a vector or struct.
void check_cloned(const Lowering& lo, const ast::Expr& method);
// `.as_str()`, which takes a `Value` apart by its kind.
void check_text_view(const Lowering& lo, const ast::Expr& method);
// What a `for` loop walks.
void check_iterated(const Lowering& lo, const ast::Expr& iterable);

}  // namespace nrx_rust::lowering
