// TypeScript and JavaScript programs, compiled by the TypeScript compiler
// helper that `node` runs.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/helper.hpp"

namespace norvane_adapters {

class TypeScriptAdapter final : public LanguageAdapter {
 public:
  // `script_path`: the TypeScript compiler helper script, when one was located.
  explicit TypeScriptAdapter(std::optional<std::filesystem::path> script_path);

  std::string_view language_id() const override;
  std::span<const std::string_view> aliases() const override;
  std::string_view semantics_version() const override;
  bool matches(std::string_view file) const override;
  CliResult<> available() override;
  CliResult<std::string> version() override;
  std::string program_id(std::string_view stem, const std::filesystem::path& path,
                         const std::filesystem::path& root, std::string_view source) const override;
  CliResult<Compiled> compile(const CompileRequest& request) override;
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

  // The compiler process, started on first use, with the slot's lock held
  // for as long as the caller keeps this.
  struct HelperSlot {
    std::unique_lock<std::mutex> lock;
    compile::Helper& helper;
  };
  CliResult<HelperSlot> helper();

 private:
  // Lock order: process_mutex_, then the Helper's own locks. version_mutex_
  // is never held while another lock is taken, nor while the process runs.
  std::optional<std::filesystem::path> script_path_;
  std::mutex process_mutex_;
  std::optional<compile::Helper> process_;
  std::mutex version_mutex_;
  std::optional<std::string> version_;
};

}  // namespace norvane_adapters
