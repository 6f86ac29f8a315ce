// The language adapters of one command, in their fixed order: TypeScript,
// Python, Rust. The order decides every tie. The one place that tells the
// languages apart by id.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "adapters/adapter.hpp"
#include "system/tools.hpp"

namespace norvane_adapters {

class Registry {
 public:
  // The three adapters, handed the located helper programs. Nothing is
  // started or checked here: a missing program shows when it is used.
  explicit Registry(const norvane_system::paths::Tools& tools);
  // Any adapters, in the given order; for tests.
  explicit Registry(std::vector<std::unique_ptr<LanguageAdapter>> adapters);

  std::span<const std::unique_ptr<LanguageAdapter>> adapters() const { return adapters_; }

  // The adapter whose id, else one of whose aliases, equals `language` with
  // surrounding white space removed; case matters.
  LanguageAdapter* find(std::string_view language) const;

  // The language's `run_effect`; none when no adapter knows the language.
  CliResult<std::optional<nlohmann::json>> run_effect(std::string_view language,
                                                      const model::Effect& effect,
                                                      std::string_view key,
                                                      const nlohmann::json& input) const;
  // The `effect_bundle` of the program's language; none when no adapter knows it.
  CliResult<std::optional<nlohmann::json>> effect_bundle(const model::Program& program,
                                                         const std::filesystem::path& root) const;
  // Every adapter's watch paths, in registry order.
  std::vector<std::filesystem::path> watch_paths(const std::filesystem::path& root,
                                                 std::span<const model::Program> programs) const;
  // Shuts every adapter down, in registry order.
  void shutdown() const;

 private:
  std::vector<std::unique_ptr<LanguageAdapter>> adapters_;
};

// Shuts every adapter of a registry down when it leaves scope, however the
// command ends.
class ShutdownOnExit {
 public:
  explicit ShutdownOnExit(const Registry& registry) : registry_(registry) {}
  ~ShutdownOnExit() { registry_.shutdown(); }
  ShutdownOnExit(const ShutdownOnExit&) = delete;
  ShutdownOnExit& operator=(const ShutdownOnExit&) = delete;

 private:
  const Registry& registry_;
};

namespace adapter {

// Refuses a compiler whose reported version is not the required one. An
// empty version passes: nothing can be checked.
CliResult<> compare_version(LanguageAdapter& adapter, std::string_view file);

}  // namespace adapter

namespace versions {

// The error for a compiler reporting `found` instead of the required version.
CliError mismatch(std::string_view language_id, std::string_view found, std::string_view file);

}  // namespace versions

}  // namespace norvane_adapters
