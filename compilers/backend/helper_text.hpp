// Shorthands the shared helper functions are written with: each helper is a
// core IR function built as JSON text, and reads as the algorithm it is.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "compilers/backend/builtins.hpp"
#include "compilers/backend/ir_text.hpp"

namespace nrx_backend::helpers::text {

using namespace ir_text;

using builtins::Lang;

// `v` wraps `var` and `n` wraps `num`, one-letter names that keep helper bodies close to the
// algorithm they spell out.
inline Text v(int binding) { return var(binding); }
inline Text n(double value) { return num(value); }
// Passes no operator, so this is a plain assignment. `step` instead passes "add" to add 1 to the
// binding in place.
inline Text set(int binding, Text value) { return assign(var(binding), std::move(value)); }
inline Text op(std::string_view name, Text l, Text r) { return bin(name, std::move(l), std::move(r)); }
inline Text add(Text l, Text r) { return op("add", std::move(l), std::move(r)); }
inline Text sub(Text l, Text r) { return op("sub", std::move(l), std::move(r)); }
inline Text mul(Text l, Text r) { return op("mul", std::move(l), std::move(r)); }
inline Text rem(Text l, Text r) { return op("rem", std::move(l), std::move(r)); }
inline Text lt(Text l, Text r) { return op("lt", std::move(l), std::move(r)); }
inline Text le(Text l, Text r) { return op("le", std::move(l), std::move(r)); }
inline Text gt(Text l, Text r) { return op("gt", std::move(l), std::move(r)); }
inline Text ge(Text l, Text r) { return op("ge", std::move(l), std::move(r)); }
inline Text eq(Text l, Text r) { return op("eq", std::move(l), std::move(r)); }
inline Text ne(Text l, Text r) { return op("ne", std::move(l), std::move(r)); }
// `both` and `either` build `logic` nodes rather than the `bin` nodes made by `op` for arithmetic
// and comparison.
inline Text both(Text l, Text r) { return logic("and", std::move(l), std::move(r)); }
inline Text either(Text l, Text r) { return logic("or", std::move(l), std::move(r)); }
inline Text not_(Text operand) { return un("not", std::move(operand)); }
inline Text step(int binding) { return assign(var(binding), num(1), "add"); }

// One `declare` per binding, in the order given, each with no initial value.
inline std::vector<Text> declares(std::initializer_list<int> bindings) {
  std::vector<Text> out;
  for (int b : bindings) out.push_back(declare(b));
  return out;
}

// `a` is taken by value and extended, so its argument is copied or moved from, and `b` is left
// unchanged. This lets helper bodies be built as `declares({...}) + body`.
inline std::vector<Text> operator+(std::vector<Text> a, const std::vector<Text>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace nrx_backend::helpers::text
