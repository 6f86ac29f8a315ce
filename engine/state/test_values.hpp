// Short builders for values in the state module's tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "engine/state/value.hpp"

namespace nrx_state::testing {

using value::Value;

inline Value num(double n) { return Value::number(n); }
inline Value str(std::string s) { return Value::string(std::move(s)); }
inline Value ref(std::uint32_t index) { return Value::ref(index); }
inline Value arr(std::initializer_list<Value> elements) { return Value::array(Value::Array(elements)); }
inline Value obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value::object(Value::Object(members));
}
inline double nan_with_payload(std::uint64_t payload) {
  return std::bit_cast<double>(std::uint64_t{0x7FF0000000000000} | payload);
}

// Nesting far deeper than the C++ stack could follow by recursion.
inline constexpr std::uint32_t kDeep = 200'000;

// An array nested `depth` levels deep around one number, built without
// recursion.
inline Value nested_arrays(std::size_t depth) {
  Value v = num(1);
  for (std::size_t i = 0; i < depth; ++i) {
    Value::Array wrapper;
    wrapper.push_back(std::move(v));
    v = Value::array(std::move(wrapper));
  }
  return v;
}

}  // namespace nrx_state::testing
