/*
 * Implements the TypeScript adapter on top of one long-lived helper process started from a script
 * path. The helper function spawns that process lazily under process_mutex_. It returns a slot
 * that keeps the lock held, so compile, version and run_effect take turns on the process. The
 * compiler version is cached after the first successful query under its own mutex. shutdown takes
 * the process out, so the next helper call spawns a fresh one.
 */
#include "adapters/typescript/adapter.hpp"

#include <array>
#include <utility>

#include "adapters/typescript/bundle.hpp"
#include "adapters/typescript/helper.hpp"

namespace norvane_adapters {
namespace {

constexpr std::array<std::string_view, 2> kAliases = {"typescript", "ts"};
// Matching is by extension, so plain JavaScript and module files also go to this adapter.
constexpr std::array<std::string_view, 4> kExtensions = {"ts", "js", "mts", "mjs"};

// An unset path and a filesystem error both count as no file; the error_code overload keeps the
// check from throwing.
bool names_file(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

}  // namespace

TypeScriptAdapter::TypeScriptAdapter(std::optional<std::filesystem::path> script_path)
    : script_path_(std::move(script_path)) {}

std::string_view TypeScriptAdapter::language_id() const { return "typescript"; }
std::span<const std::string_view> TypeScriptAdapter::aliases() const { return kAliases; }
std::string_view TypeScriptAdapter::semantics_version() const { return "ts.subset.v1"; }

bool TypeScriptAdapter::matches(std::string_view file) const {
  return adapter::matches_extension(file, kExtensions);
}

CliResult<> TypeScriptAdapter::available() {
  if (names_file(script_path_)) return {};
  return std::unexpected(CliError::plain(std::string(compile::kMissingCompiler)));
}

CliResult<TypeScriptAdapter::HelperSlot> TypeScriptAdapter::helper() {
  // Checked on every call: the script may have gone since the process started.
  if (!names_file(script_path_))
    return std::unexpected(CliError::plain(std::string(compile::kMissingCompiler)));
  // The lock is taken before process_ is checked, so two callers cannot both spawn a helper.
  std::unique_lock lock(process_mutex_);
  if (!process_) {
    auto started = compile::Helper::spawn(*script_path_);
    // A failed spawn leaves process_ empty, so the next call tries again.
    if (!started) return std::unexpected(std::move(started.error()));
    process_.emplace(std::move(*started));
  }
  // The lock moves into the slot, keeping the helper exclusive until the caller drops the slot.
  return HelperSlot{std::move(lock), *process_};
}

CliResult<std::string> TypeScriptAdapter::version() {
  {
    const std::lock_guard lock(version_mutex_);
    // A cached answer returns without touching the helper process.
    if (version_) return *version_;
  }
  // The cache lock is released before the helper is taken, so waiting on the process never blocks
  // a cache reader.
  auto slot = helper();
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto found = compile::compiler_version(slot->helper);
  if (!found) return std::unexpected(std::move(found.error()));
  // Stored while the slot is still held; a concurrent query's later result wins.
  const std::lock_guard lock(version_mutex_);
  version_ = *found;
  return *found;
}

// The default-exported function names the program; without one, the file does.
std::string TypeScriptAdapter::program_id(std::string_view stem, const std::filesystem::path&,
                                          const std::filesystem::path&,
                                          std::string_view source) const {
  std::string name = compile::default_export(source);
  // A result of "default" falls back to the stem, so order.ts gives the id "order".
  return name == "default" ? std::string(stem) : name;
}

CliResult<Compiled> TypeScriptAdapter::compile(const CompileRequest& request) {
  auto slot = helper();
  if (!slot) return std::unexpected(std::move(slot.error()));
  return compile::compile_typescript(slot->helper, request.source, request.file,
                                     request.program_id);
}

// The effect key is not sent: the handler id names the callback.
CliResult<std::optional<nlohmann::json>> TypeScriptAdapter::run_effect(
    const model::Effect& effect, std::string_view, const nlohmann::json& input) {
  // An effect without a handler id has no local callback, so it reports none without starting the
  // helper.
  if (!effect.id) return std::nullopt;
  auto slot = helper();
  if (!slot) return std::unexpected(std::move(slot.error()));
  return compile::run_handler(slot->helper, *effect.id, input);
}

CliResult<std::optional<nlohmann::json>> TypeScriptAdapter::effect_bundle(
    const model::Program& program, const std::filesystem::path&) {
  // Built from the program alone; the root argument is not used.
  return bundles::typescript_effect_bundle(program);
}

std::vector<std::filesystem::path> TypeScriptAdapter::watch_paths(
    const std::filesystem::path&, std::span<const model::Program>) const {
  return {};
}

void TypeScriptAdapter::shutdown() {
  const std::lock_guard lock(process_mutex_);
  // process_ is emptied under the lock before the taken helper is shut down, so a later helper
  // call spawns a new process; with no process running, nothing happens.
  std::optional<compile::Helper> taken = std::exchange(process_, std::nullopt);
  if (taken) taken->shutdown();
}

}  // namespace norvane_adapters
