// UTF-8 as everything that reads outside text checks it: strictly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nrx_base::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no stray or missing continuation bytes.
bool is_valid(std::string_view bytes);

struct Step {
  // Bytes of the well-formed sequence, or of its maximal ill-formed prefix
  // (at least one): the span a lossy reader replaces by one U+FFFD.
  std::size_t length;
  bool valid;
};

// The sequence that starts at `i`, which must be inside `bytes`.
Step step(std::string_view bytes, std::size_t i);

// The code point of the well-formed sequence of `length` bytes at `i`.
char32_t code_point(std::string_view bytes, std::size_t i, std::size_t length);

// Appends the UTF-8 form of a code point up to U+10FFFF. A surrogate gets
// its three-byte form, which no valid text holds: a reader can keep a lone
// one that way and still tell it apart.
void append(std::string& out, char32_t code_point);

// The text with each ill-formed sequence (its maximal prefix) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace nrx_base::utf8
