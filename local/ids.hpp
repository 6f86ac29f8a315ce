// Identifiers and timestamps that the service makes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "error.hpp"

namespace norvane_local {

// A version 4 UUID, lower-case and hyphenated, from the kernel's random source.
std::expected<std::string, LocalError> uuid_v4();

// Milliseconds since the Unix epoch as RFC 3339 UTC text with three fraction
// digits and "Z"; "1970-01-01T00:00:00.000Z" outside the four-digit years.
std::string format_timestamp(std::int64_t unix_ms);

// The current UTC time in the form of `format_timestamp`. Text of this form
// sorts in time order, which the list orders rely on.
std::string now();

}  // namespace norvane_local
