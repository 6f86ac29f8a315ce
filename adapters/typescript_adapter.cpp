/*
 * Implements the adapter for TypeScript and JavaScript programs. It recognises files by extension
 * and counts the compiler as available only when the helper script path set by the constructor
 * names a regular file. A program's id comes from its default export, and project scaffolding is
 * handed to the shared scaffold module. watch_paths returns an empty list and shutdown does
 * nothing.
 */
#include "adapters/typescript_adapter.hpp"

#include <array>

#include "adapters/compile.hpp"
#include "adapters/scaffold.hpp"

namespace norvane_adapters {
namespace {

// Returned by aliases() as a span over this namespace-scope array, so the view stays valid for the
// whole run.
constexpr std::array<std::string_view, 2> kAliases = {"typescript", "ts"};
// Extensions are stored without a dot and compared by adapter::matches_extension, so plain
// JavaScript files also belong to this adapter.
constexpr std::array<std::string_view, 4> kExtensions = {"ts", "js", "mts", "mjs"};
constexpr std::string_view kNotBuilt = "The TypeScript compiler run";

}  // namespace

// An empty optional means no helper script was located; available() then reports the compiler as
// missing.
TypeScriptAdapter::TypeScriptAdapter(std::optional<std::filesystem::path> script_path)
    : script_path_(std::move(script_path)) {}

std::string_view TypeScriptAdapter::language_id() const { return "typescript"; }
std::span<const std::string_view> TypeScriptAdapter::aliases() const { return kAliases; }
std::string_view TypeScriptAdapter::semantics_version() const { return "ts.subset.v1"; }

bool TypeScriptAdapter::matches(std::string_view file) const {
  return adapter::matches_extension(file, kExtensions);
}

CliResult<> TypeScriptAdapter::available() {
  std::error_code ec;
  // The error_code overload turns a failed lookup, such as a permission error, into "not a regular
  // file" instead of an exception. A directory, a missing path or no path at all all give the
  // reinstall message.
  if (script_path_ && std::filesystem::is_regular_file(*script_path_, ec)) return {};
  return std::unexpected(CliError::plain(
      "The TypeScript compiler is missing. Reinstall the CLI with `npm install -g norvane`."));
}

CliResult<std::string> TypeScriptAdapter::version() {
  return std::unexpected(norvane_cli::not_built_yet(kNotBuilt));
}

// The default-exported function names the program; without one, the file does.
std::string TypeScriptAdapter::program_id(std::string_view stem, const std::filesystem::path&,
                                          const std::filesystem::path&,
                                          std::string_view source) const {
  std::string name = compile::default_export(source);
  // A result of exactly "default" falls back to the stem. Any other result, e.g. "greet", is the
  // id as returned. The path and root arguments are not used.
  return name == "default" ? std::string(stem) : name;
}

CliResult<Compiled> TypeScriptAdapter::compile(const CompileRequest&) {
  return std::unexpected(norvane_cli::not_built_yet(kNotBuilt));
}

CliResult<std::optional<nlohmann::json>> TypeScriptAdapter::run_effect(const model::Effect&,
                                                                       std::string_view,
                                                                       const nlohmann::json&) {
  return std::unexpected(norvane_cli::not_built_yet(kNotBuilt));
}

CliResult<std::optional<nlohmann::json>> TypeScriptAdapter::effect_bundle(
    const model::Program&, const std::filesystem::path&) {
  return std::unexpected(norvane_cli::not_built_yet("The TypeScript effect bundle"));
}

std::optional<std::vector<ScaffoldFile>> TypeScriptAdapter::scaffold(std::string_view name,
                                                                     bool example) const {
  return scaffold::typescript(name, example);
}

std::vector<std::filesystem::path> TypeScriptAdapter::watch_paths(
    const std::filesystem::path&, std::span<const model::Program>) const {
  return {};
}

void TypeScriptAdapter::shutdown() {}

}  // namespace norvane_adapters
