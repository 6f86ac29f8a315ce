// The artifact module's JSON reader: the engine grammar with every `\u`
// escape refused and every failure an IrError::Invalid.
#pragma once

#include <string>

#include "engine/ir/error.hpp"
#include "engine/ir/json_core.hpp"

namespace nrx_ir::json {

class Json : public Tree<Json, IrError> {
 public:
  using Tree::Tree;

  static IrError error_from(std::string message) { return IrError{IrError::Invalid{std::move(message)}}; }
  static constexpr Escapes kEscapes = Escapes::Artifact;

 private:
  // Artifacts have no use for it.
  using Tree::as_u64;
};

// The reader is instantiated once, in json_core.cpp, rather than in every caller.
extern template std::expected<Json, std::string_view> Parser::parse_document<Json>();

}  // namespace nrx_ir::json
