// The version of our compilers. The back end writes it into every artifact
// and `norvane` requires it of each language's compiler. The TypeScript helper
// and the Python package run from the source tree, so they carry copies; a
// test keeps them equal to this one.
#pragma once

#include <string_view>

namespace nrx_base {

inline constexpr std::string_view kCompilerVersion = "26.10.3";

}  // namespace nrx_base
