/*
 * Holds the language adapters, finds one by trimmed id or alias, and forwards effect runs, bundle
 * builds, watch paths and shutdown to them. It also decides whether a compiler's reported version
 * passes: compare_version accepts an empty version, or, for a language with a VersionRule, one
 * byte-equal to kRequiredCompilerVersion. versions::mismatch builds the refusal from that
 * language's rule, or from the first rule when the language has none.
 */
#include "adapters/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "adapters/python/adapter.hpp"
#include "adapters/rust/adapter.hpp"
#include "adapters/typescript/adapter.hpp"
#include "cli/text.hpp"

namespace norvane_adapters {
namespace {

// How each language's compiler is refused for its version. A language not
// listed is refused whatever it reports, with the first row's words.
struct VersionRule {
  std::string_view language_id;
  std::string_view title;
  std::string_view message;  // "{}": the required version
  // When true, the error carries a File detail naming the program.
  bool names_file;
  // When set, an Install detail follows Found.
  std::optional<std::string_view> install;
};

constexpr std::array<VersionRule, 3> kVersionRules = {{
    {"typescript", "TypeScript compiler version mismatch",
     "This CLI requires TypeScript compiler {}.", false, std::nullopt},
    {"python", "Python compiler version mismatch",
     "This CLI requires Python compiler {}, installed with the norvane authoring package.", true,
     "python3 -m pip install norvane"},
    {"rust", "Rust compiler version mismatch", "This CLI requires Rust compiler {}.", true,
     std::nullopt},
}};

// Linear search over the three rules; gives nullptr for an unlisted id.
const VersionRule* version_rule(std::string_view language_id) {
  const auto found = std::ranges::find(kVersionRules, language_id, &VersionRule::language_id);
  return found == kVersionRules.end() ? nullptr : &*found;
}

}  // namespace

// The order is fixed as TypeScript, Python, Rust; find returns the first match, so this order
// settles any clash of ids or aliases.
Registry::Registry(const norvane_system::paths::Tools& tools) {
  adapters_.push_back(std::make_unique<TypeScriptAdapter>(tools.node_helper));
  adapters_.push_back(std::make_unique<PythonAdapter>());
  adapters_.push_back(std::make_unique<RustAdapter>(tools.rust_compiler));
}

Registry::Registry(std::vector<std::unique_ptr<LanguageAdapter>> adapters)
    : adapters_(std::move(adapters)) {}

// Only the query is trimmed, not the adapter ids or aliases: ' x ' matches an alias 'x', but an
// alias with a leading or trailing blank can never match.
LanguageAdapter* Registry::find(std::string_view language) const {
  const std::string_view name = norvane_cli::text::trim(language);
  for (const auto& adapter : adapters_) {
    if (adapter->language_id() == name || std::ranges::count(adapter->aliases(), name) > 0)
      return adapter.get();
  }
  return nullptr;
}

CliResult<std::optional<nlohmann::json>> Registry::run_effect(std::string_view language,
                                                              const model::Effect& effect,
                                                              std::string_view key,
                                                              const nlohmann::json& input) const {
  LanguageAdapter* adapter = find(language);
  // An unknown language is not an error: the caller gets an empty optional.
  if (adapter == nullptr) return std::nullopt;
  return adapter->run_effect(effect, key, input);
}

CliResult<std::optional<nlohmann::json>> Registry::effect_bundle(
    const model::Program& program, const std::filesystem::path& root) const {
  LanguageAdapter* adapter = find(program.language);
  if (adapter == nullptr) return std::nullopt;
  return adapter->effect_bundle(program, root);
}

std::vector<std::filesystem::path> Registry::watch_paths(
    const std::filesystem::path& root, std::span<const model::Program> programs) const {
  std::vector<std::filesystem::path> paths;
  for (const auto& adapter : adapters_) {
    // Every adapter is asked, even those with no program in the list; paths are concatenated in
    // adapter order, with duplicates kept.
    auto more = adapter->watch_paths(root, programs);
    paths.insert(paths.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return paths;
}

void Registry::shutdown() const {
  for (const auto& adapter : adapters_) adapter->shutdown();
}

namespace adapter {

CliResult<> compare_version(LanguageAdapter& adapter, std::string_view file) {
  const auto version = adapter.version();
  if (!version) return std::unexpected(version.error());
  // An empty version passes before any rule is consulted.
  if (version->empty()) return {};
  // Byte for byte: a stray blank or line end is a different version.
  if (version_rule(adapter.language_id()) != nullptr && *version == kRequiredCompilerVersion)
    return {};
  // E.g. rust reporting '26.10.2' gets a mismatch; an unlisted language reporting exactly the
  // required version still gets one, worded with the TypeScript row.
  return std::unexpected(versions::mismatch(adapter.language_id(), *version, file));
}

}  // namespace adapter

namespace versions {

CliError mismatch(std::string_view language_id, std::string_view found, std::string_view file) {
  const VersionRule* found_rule = version_rule(language_id);
  const VersionRule& rule = found_rule != nullptr ? *found_rule : kVersionRules.front();
  CliError error = CliError(std::string(rule.title))
                       .message(fmt::format(fmt::runtime(rule.message), kRequiredCompilerVersion));
  if (rule.names_file) error = std::move(error).detail("File", std::string(file));
  // Found is present on every mismatch, after File and before Install.
  error = std::move(error).detail("Found", std::string(found));
  if (rule.install) error = std::move(error).detail("Install", std::string(*rule.install));
  return error;
}

}  // namespace versions
}  // namespace norvane_adapters
