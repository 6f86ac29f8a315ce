// Value JSON and continuation JSON: the persisted forms of runtime values and
// of whole continuations (the checkpoint body).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/state/continuation.hpp"
#include "engine/state/error.hpp"
#include "engine/state/value.hpp"

namespace nrx_state::encode {

using continuation::Continuation;
using error::StateError;
using value::Value;

// The compact value JSON of `value`, byte for byte what the engine JSON writer
// gives for the tagged tree. Fails only for a value nested too deeply for the
// JSON reader to accept back.
std::expected<std::string, StateError> encode_value(const Value& value);

// Reads value JSON from bytes: UTF-8 check, parse, then the tagged form.
std::expected<Value, StateError> decode_value(std::string_view bytes);

// The continuation JSON; members a reader treats as empty when absent are
// left out. Fails only for inline values nested too deeply to read back
// (an absorbed continuation never is).
std::expected<std::string, StateError> encode_continuation(const Continuation& continuation);

// Reads a continuation and absorbs its inline collections into its heap. The
// result is taken as written: nothing is checked against an artifact.
std::expected<Continuation, StateError> decode_continuation(std::string_view bytes);

}  // namespace nrx_state::encode
