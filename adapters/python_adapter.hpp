// Python programs, compiled by the `nrx_engine` module that `python3` runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"

namespace norvane_adapters {

// Each adapter object keeps its own cached version, so two adapters query python3 separately.
class PythonAdapter final : public LanguageAdapter {
 public:
  std::string_view language_id() const override;
  std::span<const std::string_view> aliases() const override;
  std::string_view semantics_version() const override;
  bool matches(std::string_view file) const override;
  // Per the tests, it fails while version() fails and succeeds once any version, even an empty
  // one, has been found.
  CliResult<> available() override;
  // A failed query is tried again on the next call; a success is kept for the adapter's life, even
  // after the package is removed.
  CliResult<std::string> version() override;
  std::string program_id(std::string_view stem, const std::filesystem::path& path,
                         const std::filesystem::path& root, std::string_view source) const override;
  CliResult<Compiled> compile(const CompileRequest& request) override;
  // Per the tests, it answers the effect's stored value whatever key or input is passed, gives
  // nullopt when none was stored, and starts no python3.
  CliResult<std::optional<nlohmann::json>> run_effect(const model::Effect& effect,
                                                      std::string_view key,
                                                      const nlohmann::json& input) override;
  CliResult<std::optional<nlohmann::json>> effect_bundle(
      const model::Program& program, const std::filesystem::path& root) override;
  std::optional<std::vector<ScaffoldFile>> scaffold(std::string_view name,
                                                    bool example) const override;
  std::vector<std::filesystem::path> watch_paths(
      const std::filesystem::path& root, std::span<const model::Program> programs) const override;
  void shutdown() override;

 private:
  // Filled by the first successful query and kept; never held while python3 runs.
  std::mutex version_lock_;
  std::optional<std::string> version_;
};

}  // namespace norvane_adapters
