#include "adapters/python/adapter.hpp"

#include <array>

#include "adapters/python/bundle.hpp"
#include "adapters/python/compiler.hpp"

namespace norvane_adapters {
namespace {

constexpr std::array<std::string_view, 2> kAliases = {"python", "py"};
constexpr std::array<std::string_view, 1> kExtensions = {"py"};
// The version is asked once per adapter, not per file, so a missing-compiler
// error from it names this file.
constexpr std::string_view kVersionFile = "program.py";

}  // namespace

std::string_view PythonAdapter::language_id() const { return "python"; }
std::span<const std::string_view> PythonAdapter::aliases() const { return kAliases; }
std::string_view PythonAdapter::semantics_version() const { return "py.subset.v1"; }

bool PythonAdapter::matches(std::string_view file) const {
  return adapter::matches_extension(file, kExtensions);
}

// Python is usable exactly when its compiler answers a version query.
CliResult<> PythonAdapter::available() {
  const auto installed = version();
  if (!installed) return std::unexpected(installed.error());
  return {};
}

CliResult<std::string> PythonAdapter::version() {
  {
    const std::scoped_lock lock(version_lock_);
    if (version_) return *version_;
  }
  // Two threads may both ask; the later answer is the one kept.
  auto installed = python::installed_version(kVersionFile);
  if (!installed) return std::unexpected(installed.error());
  const std::scoped_lock lock(version_lock_);
  version_ = *installed;
  return installed;
}

std::string PythonAdapter::program_id(std::string_view stem, const std::filesystem::path&,
                                      const std::filesystem::path&, std::string_view) const {
  return std::string(stem);
}

CliResult<Compiled> PythonAdapter::compile(const CompileRequest& request) {
  return python::compile(request.source, request.file);
}

// Python effects answer with the value their callback returned at compile
// time, whatever the input; nothing runs here.
CliResult<std::optional<nlohmann::json>> PythonAdapter::run_effect(const model::Effect& effect,
                                                                   std::string_view,
                                                                   const nlohmann::json&) {
  return effect.value;
}

CliResult<std::optional<nlohmann::json>> PythonAdapter::effect_bundle(
    const model::Program& program, const std::filesystem::path&) {
  return bundles::python_effect_bundle(program);
}

std::vector<std::filesystem::path> PythonAdapter::watch_paths(
    const std::filesystem::path&, std::span<const model::Program>) const {
  return {};
}

void PythonAdapter::shutdown() {}

}  // namespace norvane_adapters
