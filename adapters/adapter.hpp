// The interface behind which each supported language sits, and the rules
// that every adapter shares: file matching and the compiler version check.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/model.hpp"

namespace norvane_adapters {

// One program file to compile. Borrowed: lives only for the call.
struct CompileRequest {
  const std::filesystem::path& root;
  std::string_view file;  // relative to the root, "/"-separated
  std::string_view source;
  std::string_view program_id;
  const std::filesystem::path& path;  // the full path of the file
};

// One file of a new project.
struct ScaffoldFile {
  std::string path;  // relative, "/"-separated
  std::string contents;
};

// Everything language-specific. Every implementation may be called from
// several threads at once; an adapter that keeps state guards it itself.
class LanguageAdapter {
 public:
  virtual ~LanguageAdapter() = default;

  // "typescript", "python" or "rust".
  virtual std::string_view language_id() const = 0;
  // Every name the language may be given under: the id and a short name.
  virtual std::span<const std::string_view> aliases() const = 0;
  // The `language` and `frontend_id` of the programs compiled here; both are
  // the id for every adapter.
  virtual std::string_view language() const { return language_id(); }
  virtual std::string_view frontend_id() const { return language_id(); }
  virtual std::string_view semantics_version() const = 0;
  // Whether this adapter handles a file name or project-relative path.
  virtual bool matches(std::string_view file) const = 0;
  // Whether the language's toolchain can be used now.
  virtual CliResult<> available() = 0;
  // The installed compiler's version; empty when it cannot be told.
  virtual CliResult<std::string> version() = 0;
  virtual std::string program_id(std::string_view stem, const std::filesystem::path& path,
                                 const std::filesystem::path& root,
                                 std::string_view source) const = 0;
  virtual CliResult<Compiled> compile(const CompileRequest& request) = 0;
  // Runs one effect callback here; none when this adapter has no local
  // handler for it.
  virtual CliResult<std::optional<nlohmann::json>> run_effect(const model::Effect& effect,
                                                              std::string_view key,
                                                              const nlohmann::json& input) = 0;
  // The bundle that runs the program's effects in the cloud.
  virtual CliResult<std::optional<nlohmann::json>> effect_bundle(
      const model::Program& program, const std::filesystem::path& root) = 0;
  // The files of a new project named `name`.
  virtual std::optional<std::vector<ScaffoldFile>> scaffold(std::string_view name,
                                                            bool example) const = 0;
  // Files besides the programs whose change calls for a recompile.
  virtual std::vector<std::filesystem::path> watch_paths(
      const std::filesystem::path& root, std::span<const model::Program> programs) const = 0;
  // Releases whatever the adapter started; safe to call more than once.
  virtual void shutdown() = 0;
};

// The members every language adapter defines, declared once for the three.
#define NORVANE_LANGUAGE_ADAPTER_MEMBERS                                                     \
  std::string_view language_id() const override;                                           \
  std::span<const std::string_view> aliases() const override;                               \
  std::string_view semantics_version() const override;                                      \
  bool matches(std::string_view file) const override;                                       \
  CliResult<> available() override;                                                         \
  CliResult<std::string> version() override;                                                \
  std::string program_id(std::string_view stem, const std::filesystem::path& path,          \
                         const std::filesystem::path& root, std::string_view source)        \
      const override;                                                                       \
  CliResult<Compiled> compile(const CompileRequest& request) override;                      \
  CliResult<std::optional<nlohmann::json>> run_effect(                                      \
      const model::Effect& effect, std::string_view key, const nlohmann::json& input)       \
      override;                                                                             \
  CliResult<std::optional<nlohmann::json>> effect_bundle(const model::Program& program,     \
                                                         const std::filesystem::path& root) \
      override;                                                                             \
  std::optional<std::vector<ScaffoldFile>> scaffold(std::string_view name, bool example)    \
      const override;                                                                       \
  std::vector<std::filesystem::path> watch_paths(                                           \
      const std::filesystem::path& root, std::span<const model::Program> programs)          \
      const override;                                                                       \
  void shutdown() override

namespace adapter {

// Whether the last "."-separated piece of `file` is one of `extensions`
// (exactly, case-sensitive).
bool matches_extension(std::string_view file, std::span<const std::string_view> extensions);

}  // namespace adapter

}  // namespace norvane_adapters
