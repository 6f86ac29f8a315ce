// The Rust compiler run: `nrx-rust-compile` on a temporary copy of the
// source, then the effect harness of the program's effects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/model.hpp"
#include "adapters/rust/harness.hpp"

namespace norvane_adapters {
namespace adapter {

// What to do when the Rust compiler program is missing or cannot be run.
inline constexpr std::string_view kRustCompilerHint =
    "Reinstall the CLI with `npm install -g norvane`. The Rust compiler is included.";

// The Rust adapter's error when no compiler program was located.
CliError missing_rust_compiler();

}  // namespace adapter

namespace compile {

// Compiles one Rust program file with the compiler program `compiler`, run on
// a temporary copy of `source`, then builds the native effect harness of its
// effects. `file` is the project-relative path shown in errors.
CliResult<Compiled> compile_rust(std::string_view source, std::string_view file,
                                 std::string_view program_id, const std::filesystem::path& root,
                                 const std::filesystem::path& compiler);
// The same with the source's effect calls already scanned.
CliResult<Compiled> compile_rust(std::string_view source, const rust_harness::Scan& scan,
                                 std::string_view file, std::string_view program_id,
                                 const std::filesystem::path& root,
                                 const std::filesystem::path& compiler);

// The program id of a Rust file: its stem, except that "main" and "lib" take
// the package name of the nearest Cargo.toml from the file's directory up to
// `root`, never above it.
std::string rust_program_id(std::string_view stem, const std::filesystem::path& path,
                            const std::filesystem::path& root);

// The WebAssembly module of the program's effect harness; none when the
// program has no effects.
CliResult<std::optional<std::vector<std::uint8_t>>> rust_effect_wasm(
    const std::filesystem::path& root, const model::Program& program);
// The same with the program's source already scanned.
CliResult<std::optional<std::vector<std::uint8_t>>> rust_effect_wasm(
    const std::filesystem::path& root, const model::Program& program,
    const rust_harness::Scan& scan);

}  // namespace compile
}  // namespace norvane_adapters
