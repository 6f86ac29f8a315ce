// The effect bundle of a Rust program: the effect harness built for
// WebAssembly and the fixed worker.js that drives it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "adapters/model.hpp"
#include "adapters/rust/harness.hpp"

namespace norvane_adapters::bundles {

// Builds the program's effect harness for WebAssembly first; that build's
// error is returned unchanged. Without effects the module is empty.
CliResult<nlohmann::json> rust_effect_bundle(const std::filesystem::path& root,
                                             const model::Program& program);
// The same with the program's source already scanned.
CliResult<nlohmann::json> rust_effect_bundle(const std::filesystem::path& root,
                                             const model::Program& program,
                                             const rust_harness::Scan& scan);
// The one worker of every Rust bundle: it drives the "effects.wasm" beside it.
std::string_view rust_worker();

}  // namespace norvane_adapters::bundles
