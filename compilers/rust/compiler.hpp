// nrx-rust-compile's work as a library: one Rust source file of the subset
// to the program artifact, or the place and reason it was refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nrx_rust {

// Where a program leaves the subset, or what the back end refused.
struct Diagnostic {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;

  // "file:line:column: message"
  std::string text() const;
};

// The name spans and refusals give the file at `path`. `norvane` compiles
// a temporary copy named "norvane-{token}-{name}"; its spans name only the
// name, so one source always gives one artifact.
std::string source_name(std::string_view path);

// The artifact JSON text of `source`; `file` names it in spans and errors.
std::expected<std::string, Diagnostic> compile(std::string_view source, std::string_view file);

}  // namespace nrx_rust
