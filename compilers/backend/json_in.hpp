// The reader of IR JSON: the whole JSON grammar (every escape, surrogate
// pairs), because front ends write their IR with their language's own JSON
// writer. A lone surrogate escape is kept as its three-byte form so that the
// node holding it can be named when its text is checked.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nrx_backend::json {

// Deepest nesting of arrays and objects read; each level costs a level of
// recursion here and in the IR reader.
inline constexpr std::size_t kMaxDepth = 2048;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  // In document order; a repeated key keeps the later value (find looks from the end).
  std::vector<std::pair<std::string, Value>> members;

  const Value* find(std::string_view key) const;
};

// The value, or the reason and byte offset of the first fault.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace nrx_backend::json
