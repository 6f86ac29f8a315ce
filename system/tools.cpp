#include "system/tools.hpp"

#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"

namespace norvane_system::paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalRuntimeName = "norvane-local";
constexpr std::string_view kRustCompilerName = "nrx-rust-compile";
constexpr std::string_view kLocalBinVar = "NORVANE_LOCAL_BIN";
constexpr std::string_view kNodeHelperVar = "NORVANE_NODE_HELPER";
constexpr std::string_view kRustCompilerVar = "NORVANE_RUST_COMPILER_BIN";
constexpr std::string_view kLocalRuntimeMissing =
    "The local runtime is missing. Reinstall the CLI with `npm install -g norvane`.";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The parent of a path, none for a root or an empty path.
std::optional<fs::path> parent(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// Where a helper program may lie for an executable in `dir`: beside it, then
// in the packaged layout A/<program>/C/<program> for A/B/C/norvane.
std::optional<fs::path> find_beside(const std::optional<fs::path>& dir, std::string_view program) {
  if (!dir) return std::nullopt;
  if (fs::path candidate = *dir / program; is_file(candidate)) return candidate;
  const fs::path name = dir->filename();
  const auto up = parent(*dir);
  const auto grandparent = up ? parent(*up) : std::nullopt;
  if (name.empty() || name == ".." || !grandparent) return std::nullopt;
  if (fs::path candidate = *grandparent / program / name / program; is_file(candidate)) {
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> optional(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || !nrx_base::utf8::is_valid(value) || !is_file(value)) {
    return std::nullopt;
  }
  return fs::path(value);
}

std::expected<Tools, std::string> tools_for(const fs::path& executable) {
  const std::optional<fs::path> dir = parent(executable);
  Tools tools;
  if (std::getenv(std::string(kLocalBinVar).c_str()) != nullptr) {
    // A set variable is the only place looked at, so a mistake in it is reported.
    auto named = optional(kLocalBinVar);
    if (!named) return std::unexpected(std::string(kLocalRuntimeMissing));
    tools.local_runtime = std::move(*named);
  } else if (auto found = find_beside(dir, kLocalRuntimeName)) {
    tools.local_runtime = std::move(*found);
  } else {
    return std::unexpected(std::string(kLocalRuntimeMissing));
  }
  tools.node_helper = optional(kNodeHelperVar);
  tools.rust_compiler = optional(kRustCompilerVar);
  if (!tools.rust_compiler) tools.rust_compiler = find_beside(dir, kRustCompilerName);
  return tools;
}

std::expected<Tools, std::string> tools() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return tools_for(ec ? fs::path() : executable);
}

}  // namespace norvane_system::paths
