// Rust programs, compiled by the `nrx-rust-compile` program; their effects
// run in a harness program built with `cargo`.
#pragma once

#include <filesystem>
#include <optional>

#include "adapters/adapter.hpp"

namespace norvane_adapters {

// Holds only the optional compiler path; the other methods answer from fixed data or their
// arguments.
class RustAdapter final : public LanguageAdapter {
 public:
  // `compiler`: the `nrx-rust-compile` program, when one was located.
  explicit RustAdapter(std::optional<std::filesystem::path> compiler);

  std::string_view language_id() const override;
  std::span<const std::string_view> aliases() const override;
  std::string_view semantics_version() const override;
  bool matches(std::string_view file) const override;
  CliResult<> available() override;
  CliResult<std::string> version() override;
  // Only the stem is used; path, root and source are ignored.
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
  // Yields Cargo.toml and Cargo.lock under root when any program is Rust, otherwise nothing.
  std::vector<std::filesystem::path> watch_paths(
      const std::filesystem::path& root, std::span<const model::Program> programs) const override;
  void shutdown() override;

 private:
  // Empty when no compiler was located, which makes available report the missing compiler; a path
  // that no longer names a file gives the same error.
  std::optional<std::filesystem::path> compiler_;
};

}  // namespace norvane_adapters
