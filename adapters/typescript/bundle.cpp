/*
 * Builds the TypeScript effect bundle: each effect becomes a `key: source` handler entry, and the
 * entries are handed with the embedded worker script to `with_handlers`, then packed with the
 * manifest.
 */
#include "adapters/typescript/bundle.hpp"

#include "adapters/bundles.hpp"
#include "adapters/typescript/worker.js.hpp"

namespace norvane_adapters::bundles {
namespace {

constexpr std::string_view kWorkerJs = "worker.js";
constexpr std::string_view kHandlersOpening = "const handlers = {\n";
constexpr std::string_view kNoSource = "() => {{}}";
// Checked at compile time, so the embedded worker always holds the marker passed to
// `with_handlers`.
static_assert(norvane_embedded::kTypeScriptWorker.find(kHandlersOpening) != std::string_view::npos);

}  // namespace

std::string javascript_worker(std::span<const model::Effect> effects) {
  std::string entries;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    // Separators go only between entries: two effects give "  K1: S1,\n  K2: S2", with no trailing
    // comma.
    if (i > 0) entries += ",\n";
    entries += "  " + compact(effects[i].key) + ": ";
    // An effect without source gets the `kNoSource` placeholder.
    entries += effects[i].source.value_or(std::string(kNoSource));
  }
  return with_handlers(norvane_embedded::kTypeScriptWorker, kHandlersOpening, entries);
}

nlohmann::json typescript_effect_bundle(const model::Program& program) {
  return bundle("typescript", {worker_entry(kWorkerJs, javascript_worker(program.effects)),
                               bundle_manifest(program.effects)});
}

}  // namespace norvane_adapters::bundles
