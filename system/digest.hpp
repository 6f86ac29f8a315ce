// SHA-256 and comparing secrets.
#pragma once

#include <string>
#include <string_view>

namespace norvane_system::digest {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether the two are equal, comparing every byte whatever the first
// difference, so that the time taken tells nothing about a secret's contents
// (its length it may tell).
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace norvane_system::digest
