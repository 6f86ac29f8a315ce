#pragma once

#include <cstddef>
#include <string_view>

namespace nrx_ir::utf8 {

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

}  // namespace nrx_ir::utf8
