// Values that reach the engine as JSON text from its host's storage.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/state/error.hpp"
#include "engine/state/json.hpp"
#include "engine/state/value.hpp"

namespace nrx_core::wire {

using error::CoreError;
using nrx_state::value::Value;

// A JSON array of value JSON, e.g. the stored arguments of a child execution.
std::expected<std::vector<Value>, CoreError> decode_args_array(std::string_view text);

// One element holding value JSON.
std::expected<Value, CoreError> json_value(const nrx_state::json::Json& element);

// A state error as the engine reports it: its display text.
CoreError core_state(const nrx_state::error::StateError& error);

}  // namespace nrx_core::wire
