// Arithmetic, number text and index conversion under the language rules:
// Python rules for "py.subset.v1", JavaScript rules for every other version;
// "rust.subset.v1" differs from JavaScript only in how it writes a number.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/state/value.hpp"

namespace nrx_core::compute {

using nrx_state::value::Value;

// Rust: JavaScript's arithmetic, but a number written into a string breaks
// a tie between two equally short and near digit strings upward, as Rust's
// `{}` does, where JavaScript takes the even one.
enum class Rules : std::uint8_t { JavaScript, Python, Rust };

// The rules a language semantics version selects.
Rules rules_for(std::string_view language_semantics_version);

// Instruction tag minus 30.
enum class ArithOp : std::uint8_t { Add, Sub, Mul, Div, Rem, Neg, Pow, FloorDiv };

// A failed operation. With `thrown` set the message becomes a program
// exception (a thrown string); otherwise it is an engine error.
struct ArithError {
  std::string_view message;  // always one of the fixed texts
  bool thrown = false;
  bool operator==(const ArithError&) const = default;
};

// `right` is null for Neg.
std::expected<Value, ArithError> apply_arith(Rules rules, ArithOp op, const Value& left, const Value* right);

// Exponentiation as JavaScript defines it.
double js_pow(double base, double exponent);
// Exponentiation as Python floats do it, without complex results.
std::expected<double, ArithError> py_pow(double base, double exponent);
// pow of the magnitude and the signed exponent, then the sign for a negative
// base with an odd integral exponent.
double signed_pow(double base, double exponent);

// An index for GetIndex and SetIndex: an integral number (Python: or a
// boolean) of magnitude at most 2^63.
std::expected<std::int64_t, ArithError> index_number(Rules rules, const Value& value);

// JavaScript strict equality: IEEE equality for two numbers, plain value
// equality otherwise.
bool js_equal(const Value& a, const Value& b);

// Truthiness, the same under every rule.
bool truthy(const Value& value);

}  // namespace nrx_core::compute
