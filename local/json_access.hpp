// Reading members of request bodies that may have any shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/state/json.hpp"

namespace norvane_local {

using nrx_state::json::Json;

// Reads one JSON text from outside, every standard escape included; the
// reader's message on failure.
std::expected<Json, std::string> parse_json(std::string_view text);

// The member of that name when `value` is an object that has it.
const Json* member(const Json& value, std::string_view key);

// The member when it is a string, else the empty text.
std::string json_string(const Json& value, std::string_view key);

// How many arrays and objects enclose the deepest value inside `value`,
// itself included: 0 for a scalar, 1 for [] or [1].
std::size_t nesting(const Json& value);

// An integral number that fits signed 64 bits. The engine's JSON has one
// number form, so 2.0 reads as the integer 2.
std::optional<std::int64_t> as_int64(const Json& value);

// The service's JSON text: compact, object keys in byte order, and every
// integral number within ±2^63 written as an integer (saturated to signed 64
// bits, so 2^63 reads 9223372036854775807 and -0 reads 0). Other numbers are
// written as the engine writes them; NaN and the infinities as null.
std::string to_text(const Json& value);

// `engineFormatVersion` of a registration or deploy: 1 unless it is an
// integer that fits signed 64 bits.
std::int64_t engine_format_version(const Json* value);

}  // namespace norvane_local
