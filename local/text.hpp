// Byte and text helpers for what arrives from outside: UTF-8 checks, white
// space as Unicode defines it, ASCII case folding, decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace norvane_local {

// The shared white-space helpers, under the names the service uses.
inline std::string_view trim_space(std::string_view text) { return nrx_base::text::trim(text); }
inline std::vector<std::string_view> split_space(std::string_view text) {
  return nrx_base::text::split_whitespace(text);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// One or more decimal digits after an optional "+"; none when the number
// does not fit 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// A port: a decimal number as `parse_decimal` reads it, from 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace norvane_local
