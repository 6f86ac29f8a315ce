#pragma once

#include <expected>
#include <string_view>

#include "engine/ir/artifact.hpp"
#include "engine/ir/error.hpp"

namespace nrx_ir::encode {

// Reads artifact JSON text into an Artifact, checking shape and types only;
// callers validate the result before use.
std::expected<Artifact, IrError> decode_artifact(std::string_view text);

}  // namespace nrx_ir::encode
