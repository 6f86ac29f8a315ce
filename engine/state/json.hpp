// The engine's own JSON: the tree, its reader and the compact writer used for
// every persisted state text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/ir/json_core.hpp"

namespace nrx_state::json {

// Trees written as engine JSON must nest no deeper than this, so that every
// text written reads back.
inline constexpr std::size_t kMaxDepth = nrx_ir::json::kMaxDepth;

// Failures are plain message texts; callers wrap them in their own error.
class Json : public nrx_ir::json::Tree<Json, std::string> {
 public:
  using Tree::Tree;

  // Compact text: no whitespace, object members in ascending byte order.
  std::string stringify() const;

  static std::string error_from(std::string message) { return message; }
  static constexpr nrx_ir::json::Escapes kEscapes = nrx_ir::json::Escapes::Engine;

  // Reads text from outside as standard JSON: every escape it defines, with
  // the engine's grammar otherwise. `parse` stays the reader of the engine's
  // own texts.
  static std::expected<Json, std::string> parse_standard(std::string_view text) {
    return parse_with(text, nrx_ir::json::Escapes::Standard);
  }
};

// How the writer spells a number. NaN and the infinities are null either way.
enum class Numbers : std::uint8_t {
  // The shortest digits that read back as the same double; -0 stays "-0".
  Shortest,
  // Integral numbers within ±2^63 as signed 64-bit integers, exact and
  // saturated (2^63 is 9223372036854775807, -0 is 0); others as Shortest.
  Int64,
};

void write_json(std::string& out, const Json& value, Numbers numbers = Numbers::Shortest);
void write_string(std::string& out, std::string_view text);

}  // namespace nrx_state::json

// The reader is instantiated once, in json.cpp, rather than in every caller.
extern template std::expected<nrx_state::json::Json, std::string_view>
nrx_ir::json::Parser::parse_document<nrx_state::json::Json>();
