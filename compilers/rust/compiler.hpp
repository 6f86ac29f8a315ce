// nrx-rust-compile's work as a library: one Rust source file of the subset
// to the program artifact, or the place and reason it was refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "compilers/backend/backend.hpp"

namespace nrx_rust {

// The name spans and refusals give the file at `path`. `norvane` compiles
// a temporary copy named "norvane-{token}-{name}"; its spans name only the
// name, so one source always gives one artifact.
std::string source_name(std::string_view path);

// The artifact JSON text of `source`, or where it leaves the subset or what
// the back end refused; `file` names it in spans and errors.
std::expected<std::string, nrx_backend::CompileError> compile(std::string_view source,
                                                              std::string_view file);

}  // namespace nrx_rust
