// nrx-rust-compile's work as a library: one Rust source file of the subset
// to the program artifact, or the place and reason it was refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "compilers/backend/backend.hpp"

namespace nrx_rust {

// The artifact JSON text of `source`, or where it leaves the subset (every
// place, the first as the error's) or what the back end refused; `file` is
// the name spans and errors give it.
std::expected<std::string, nrx_backend::CompileError> compile(std::string_view source,
                                                              std::string_view file);

}  // namespace nrx_rust
