#pragma once

#include <string_view>

namespace nrx_ir::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no stray or missing continuation bytes.
bool is_valid(std::string_view bytes);

}  // namespace nrx_ir::utf8
