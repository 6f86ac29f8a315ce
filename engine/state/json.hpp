// The engine's own JSON: the tree, its reader and the compact writer used for
// every persisted state text.
#pragma once

#include <cstddef>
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
  static constexpr nrx_ir::json::UnicodeEscapes kEscapes = nrx_ir::json::UnicodeEscapes::Allowed;
};

void write_json(std::string& out, const Json& value);
void write_string(std::string& out, std::string_view text);

}  // namespace nrx_state::json

// The reader is instantiated once, in json.cpp, rather than in every caller.
extern template std::expected<nrx_state::json::Json, std::string_view>
nrx_ir::json::Parser::parse_document<nrx_state::json::Json>();
