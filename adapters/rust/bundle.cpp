/*
 * Assembles the JSON bundle of a Rust program's effects with the shared bundle helpers. The bundle
 * holds the embedded worker script, the harness's WebAssembly module as base64 under
 * "effects.wasm", and a manifest of the program's effects. Both entry points build the module
 * first and return its error unchanged. They differ only in whether the source is scanned here or
 * the caller's scan is reused.
 */
#include "adapters/rust/bundle.hpp"

#include <vector>

#include "adapters/bundles.hpp"
#include "adapters/rust/compile.hpp"
#include "adapters/rust/worker.js.hpp"

namespace norvane_adapters::bundles {
namespace {

constexpr std::string_view kWorkerJs = "worker.js";
constexpr std::string_view kModuleFile = "effects.wasm";

nlohmann::json rust_bundle(const model::Program& program, const std::vector<std::uint8_t>& module) {
  nlohmann::json wasm = file_entry(kModuleFile, base64(module));
  // The encoding field tells the reader of the bundle that the contents are base64 text, not raw
  // bytes.
  wasm["encoding"] = "base64";
  return bundle("rust", {worker_entry(kWorkerJs, std::string(rust_worker())), std::move(wasm),
                         bundle_manifest(program.effects)});
}

}  // namespace

std::string_view rust_worker() { return norvane_embedded::kRustWorker; }

CliResult<nlohmann::json> rust_effect_bundle(const std::filesystem::path& root,
                                             const model::Program& program) {
  const auto module = compile::rust_effect_wasm(root, program);
  if (!module) return std::unexpected(module.error());
  // A program without effects has no module. An empty byte vector is used then, so the bundle
  // still carries an "effects.wasm" entry, with empty contents.
  return rust_bundle(program, module->value_or(std::vector<std::uint8_t>{}));
}

CliResult<nlohmann::json> rust_effect_bundle(const std::filesystem::path& root,
                                             const model::Program& program,
                                             const rust_harness::Scan& scan) {
  const auto module = compile::rust_effect_wasm(root, program, scan);
  if (!module) return std::unexpected(module.error());
  return rust_bundle(program, module->value_or(std::vector<std::uint8_t>{}));
}

}  // namespace norvane_adapters::bundles
