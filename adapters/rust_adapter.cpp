/*
 * Implements the language adapter for Rust programs. It answers identity questions (id, aliases,
 * extensions, semantics version) from fixed data. It reports itself available when the located
 * compiler path names a regular file. Program ids come straight from file stems. Compiling,
 * version queries, effect runs and effect bundles each return a not-built-yet error. Watch paths
 * add the Cargo manifest and lock file only when at least one program is Rust.
 */
#include "adapters/rust_adapter.hpp"

#include <algorithm>
#include <array>

#include "adapters/scaffold.hpp"

namespace norvane_adapters {
namespace {

constexpr std::array<std::string_view, 2> kAliases = {"rust", "rs"};
constexpr std::array<std::string_view, 1> kExtensions = {"rs"};
// Shared message for the operations that wait on the compiler run: version, compile and
// run_effect.
constexpr std::string_view kNotBuilt = "The Rust compiler run";

}  // namespace

RustAdapter::RustAdapter(std::optional<std::filesystem::path> compiler)
    : compiler_(std::move(compiler)) {}

std::string_view RustAdapter::language_id() const { return "rust"; }
std::span<const std::string_view> RustAdapter::aliases() const { return kAliases; }
std::string_view RustAdapter::semantics_version() const { return "rust.subset.v1"; }

bool RustAdapter::matches(std::string_view file) const {
  return adapter::matches_extension(file, kExtensions);
}

CliResult<> RustAdapter::available() {
  std::error_code ec;
  // The error_code overload keeps is_regular_file from throwing; a filesystem error counts as
  // unavailable, as does an unset path.
  if (compiler_ && std::filesystem::is_regular_file(*compiler_, ec)) return {};
  return std::unexpected(adapter::missing_rust_compiler());
}

CliResult<std::string> RustAdapter::version() {
  return std::unexpected(norvane_cli::not_built_yet(kNotBuilt));
}

// The package name of Cargo.toml for main.rs and lib.rs comes with the
// compiler run; until then the file names the program.
std::string RustAdapter::program_id(std::string_view stem, const std::filesystem::path&,
                                    const std::filesystem::path&, std::string_view) const {
  return std::string(stem);
}

CliResult<Compiled> RustAdapter::compile(const CompileRequest&) {
  return std::unexpected(norvane_cli::not_built_yet(kNotBuilt));
}

CliResult<std::optional<nlohmann::json>> RustAdapter::run_effect(const model::Effect&,
                                                                 std::string_view,
                                                                 const nlohmann::json&) {
  return std::unexpected(norvane_cli::not_built_yet(kNotBuilt));
}

CliResult<std::optional<nlohmann::json>> RustAdapter::effect_bundle(const model::Program&,
                                                                    const std::filesystem::path&) {
  return std::unexpected(norvane_cli::not_built_yet("The Rust effect bundle"));
}

std::optional<std::vector<ScaffoldFile>> RustAdapter::scaffold(std::string_view name,
                                                               bool example) const {
  return scaffold::rust(name, example);
}

// A change to the manifest or the lock file changes what the effect harness
// is built from.
std::vector<std::filesystem::path> RustAdapter::watch_paths(
    const std::filesystem::path& root, std::span<const model::Program> programs) const {
  // Compares each program's language with "rust", the same id language_id returns; an empty span
  // gives no paths.
  const bool any_rust = std::ranges::any_of(
      programs, [](const model::Program& program) { return program.language == "rust"; });
  if (!any_rust) return {};
  // Joined under the project root, so root /proj gives /proj/Cargo.toml and /proj/Cargo.lock,
  // returned whether or not the files exist.
  return {root / "Cargo.toml", root / "Cargo.lock"};
}

// No process or other state is held, so there is nothing to release.
void RustAdapter::shutdown() {}

}  // namespace norvane_adapters
