#include "adapters/rust/adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "adapters/rust/bundle.hpp"
#include "adapters/rust/compile.hpp"
#include "base/utf8.hpp"
#include "cli/text.hpp"
#include "system/process.hpp"

namespace norvane_adapters {
namespace {

namespace paths = norvane_system::paths;
namespace text = norvane_cli::text;

constexpr std::array<std::string_view, 2> kAliases = {"rust", "rs"};
constexpr std::array<std::string_view, 1> kExtensions = {"rs"};
constexpr std::string_view kEffectFailed = "Effect `{}` failed.";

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
  if (compiler_ && std::filesystem::is_regular_file(*compiler_, ec)) return {};
  return std::unexpected(adapter::missing_rust_compiler());
}

// Asked on every call: the adapter keeps nothing between calls. A compiler
// that does not answer has no version to check; `compile` reports it.
CliResult<std::string> RustAdapter::version() {
  if (!compiler_) return std::unexpected(adapter::missing_rust_compiler());
  const std::string args[] = {"--version"};
  const auto run = paths::command_output(compiler_->string(), args, {});
  if (!run || !run->status.success()) return std::string();
  return std::string(text::trim(nrx_base::utf8::lossy(run->standard_output)));
}

std::string RustAdapter::program_id(std::string_view stem, const std::filesystem::path& path,
                                    const std::filesystem::path& root, std::string_view) const {
  return compile::rust_program_id(stem, path, root);
}

rust_harness::Scan RustAdapter::scan(std::string_view file, std::string_view source) {
  {
    const std::lock_guard lock(scans_mutex_);
    const auto found = scans_.find(file);
    if (found != scans_.end() && found->second.source == source) return found->second.scan;
  }
  rust_harness::Scan scan = rust_harness::scan(source);
  const std::lock_guard lock(scans_mutex_);
  scans_.insert_or_assign(std::string(file), Scanned{std::string(source), scan});
  return scan;
}

// The compiler and the deploy that follows it share one scan of the source.
CliResult<Compiled> RustAdapter::compile(const CompileRequest& request) {
  if (!compiler_) return std::unexpected(adapter::missing_rust_compiler());
  return compile::compile_rust(request.source, scan(request.file, request.source), request.file,
                               request.program_id, request.root, *compiler_);
}

CliResult<std::optional<nlohmann::json>> RustAdapter::run_effect(const model::Effect& effect,
                                                                 std::string_view key,
                                                                 const nlohmann::json& input) {
  if (!effect.binary) return std::nullopt;
  // nlohmann keeps object members sorted by their bytes; compact, no line feed.
  const nlohmann::json request = {{"input", input}, {"key", key}};
  const std::string written =
      request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto run = paths::command_output(effect.binary->string(), {}, written);
  if (!run) return std::unexpected(CliError::plain(run.error().message()));
  if (!run->status.success()) {
    std::string reason(text::trim(nrx_base::utf8::lossy(run->standard_error)));
    if (reason.empty()) reason = text::trim(nrx_base::utf8::lossy(run->standard_output));
    if (reason.empty()) reason = fmt::format(kEffectFailed, key);
    return std::unexpected(CliError::plain(std::move(reason)));
  }
  // What the effect printed is the user's to see, as a program's own output
  // is: the harness sends it to standard error, apart from the answer.
  if (!run->standard_error.empty()) {
    std::fwrite(run->standard_error.data(), 1, run->standard_error.size(), stderr);
    std::fflush(stderr);
  }
  const auto answer = nlohmann::json::parse(run->standard_output, nullptr, false);
  if (answer.is_object()) {
    if (const auto error = answer.find("error"); error != answer.end() && error->is_string()) {
      return std::unexpected(CliError::plain(error->get<std::string>()));
    }
    if (const auto result = answer.find("result"); result != answer.end()) return *result;
  }
  return nlohmann::json();  // no JSON, or no result: null
}

CliResult<std::optional<nlohmann::json>> RustAdapter::effect_bundle(
    const model::Program& program, const std::filesystem::path& root) {
  if (program.effects.empty()) return bundles::rust_effect_bundle(root, program);
  return bundles::rust_effect_bundle(root, program, scan(program.file, program.source));
}

// A change to the manifest or the lock file changes what the effect harness
// is built from.
std::vector<std::filesystem::path> RustAdapter::watch_paths(
    const std::filesystem::path& root, std::span<const model::Program> programs) const {
  const bool any_rust = std::ranges::any_of(
      programs, [this](const model::Program& program) { return program.language == language_id(); });
  if (!any_rust) return {};
  return {root / "Cargo.toml", root / "Cargo.lock"};
}

void RustAdapter::shutdown() {}

}  // namespace norvane_adapters
