#include "adapters/registry.hpp"

#include <algorithm>

#include "adapters/python_adapter.hpp"
#include "adapters/rust_adapter.hpp"
#include "adapters/typescript_adapter.hpp"
#include "cli/text.hpp"

namespace norvane_adapters {

Registry::Registry(const norvane_system::paths::Tools& tools) {
  adapters_.push_back(std::make_unique<TypeScriptAdapter>(tools.node_helper));
  adapters_.push_back(std::make_unique<PythonAdapter>());
  adapters_.push_back(std::make_unique<RustAdapter>(tools.rust_compiler));
}

Registry::Registry(std::vector<std::unique_ptr<LanguageAdapter>> adapters)
    : adapters_(std::move(adapters)) {}

LanguageAdapter* Registry::find(std::string_view language) const {
  const std::string_view name = norvane_cli::text::trim(language);
  for (const auto& adapter : adapters_) {
    if (adapter->language_id() == name || std::ranges::count(adapter->aliases(), name) > 0)
      return adapter.get();
  }
  return nullptr;
}

CliResult<std::optional<nlohmann::json>> Registry::run_effect(std::string_view language,
                                                              const model::Effect& effect,
                                                              std::string_view key,
                                                              const nlohmann::json& input) const {
  LanguageAdapter* adapter = find(language);
  if (adapter == nullptr) return std::nullopt;
  return adapter->run_effect(effect, key, input);
}

CliResult<std::optional<nlohmann::json>> Registry::effect_bundle(
    const model::Program& program, const std::filesystem::path& root) const {
  LanguageAdapter* adapter = find(program.language);
  if (adapter == nullptr) return std::nullopt;
  return adapter->effect_bundle(program, root);
}

std::vector<std::filesystem::path> Registry::watch_paths(
    const std::filesystem::path& root, std::span<const model::Program> programs) const {
  std::vector<std::filesystem::path> paths;
  for (const auto& adapter : adapters_) {
    auto more = adapter->watch_paths(root, programs);
    paths.insert(paths.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return paths;
}

void Registry::shutdown() const {
  for (const auto& adapter : adapters_) adapter->shutdown();
}

}  // namespace norvane_adapters
