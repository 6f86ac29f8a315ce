/*
 * Builds the Python effect bundle: the embedded worker script, given a handlers map with one entry
 * per effect (compacted key to callback source), packed beside the effects' manifest.
 */
#include "adapters/python/bundle.hpp"

#include "adapters/bundles.hpp"
#include "adapters/python/worker.py.hpp"

namespace norvane_adapters::bundles {
namespace {

constexpr std::string_view kWorkerPy = "worker.py";
constexpr std::string_view kHandlersOpening = "\nhandlers = {\n";
constexpr std::string_view kNoSource = "lambda: None";
// Stops the build if the embedded worker lacks the handlers opening that with_handlers is given.
static_assert(norvane_embedded::kPythonWorker.find(kHandlersOpening) != std::string_view::npos);

}  // namespace

std::string python_worker(std::span<const model::Effect> effects) {
  std::string entries;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (i > 0) entries += '\n';
    entries += "    " + compact(effects[i].key) + ": ";
    // An effect without source text maps to a callback returning None.
    entries += effects[i].source.value_or(std::string(kNoSource));
    entries += ',';
  }
  return with_handlers(norvane_embedded::kPythonWorker, kHandlersOpening, entries);
}

nlohmann::json python_effect_bundle(const model::Program& program) {
  return bundle("python", {worker_entry(kWorkerPy, python_worker(program.effects)),
                           bundle_manifest(program.effects)});
}

}  // namespace norvane_adapters::bundles
