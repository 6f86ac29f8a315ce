// Effect bundles: the source files of the small worker that the cloud runs
// for a program's effects, one bundle per program and language. TypeScript
// and Python workers carry the callbacks' source; a Rust bundle carries the
// effect harness built for WebAssembly and a fixed worker that drives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "adapters/model.hpp"

namespace norvane_adapters::bundles {

// Never fail; a program without effects gets a worker with no handlers.
nlohmann::json typescript_effect_bundle(const model::Program& program);
nlohmann::json python_effect_bundle(const model::Program& program);
// Builds the program's effect harness for WebAssembly first; that build's
// error is returned unchanged. Without effects the module is empty.
CliResult<nlohmann::json> rust_effect_bundle(const std::filesystem::path& root,
                                             const model::Program& program);

// The "effects.json" entry: the effect keys in the program's order.
nlohmann::json bundle_manifest(std::span<const model::Effect> effects);
std::string javascript_worker(std::span<const model::Effect> effects);
std::string python_worker(std::span<const model::Effect> effects);
// The one worker of every Rust bundle: it drives the "effects.wasm" beside it.
std::string rust_worker();

// Standard Base64 with padding and no line breaks.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace norvane_adapters::bundles
