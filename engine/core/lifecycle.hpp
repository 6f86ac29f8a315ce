// Building an execution's first state: argument binding, constants, and the
// frame checks of a resume.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/ir/artifact.hpp"
#include "engine/state/continuation.hpp"

namespace nrx_core::lifecycle {

using error::CoreError;
using nrx_state::value::Value;

// Writes `args` (in push order) into the first `param_count` of `params`:
// the JavaScript rule for "ts.subset.v1", the Python rule with its arity
// errors and defaults for "py.subset.v1" and "rust.subset.v1".
std::expected<void, CoreError> bind_program_args(std::string_view language_semantics_version, std::uint32_t param_count,
                                                 const std::vector<std::optional<nrx_ir::ConstValue>>& param_defaults,
                                                 std::vector<Value> args, std::span<Value> params);

Value const_to_value(const nrx_ir::ConstValue& constant);

// Every frame names a function of the artifact, has its local count and a pc
// inside it; the first problem, bottom frame first.
std::expected<void, CoreError> validate_resume_frames(const nrx_ir::Artifact& artifact,
                                                      const nrx_state::continuation::Continuation& continuation);

}  // namespace nrx_core::lifecycle
