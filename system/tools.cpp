/*
 * Finds the helper programs, and the environment the compilers and cargo need, starting from the
 * path of the running executable. A helper comes from its environment variable when that is set,
 * else from a search beside the executable or in a packaged layout two levels up. The installed
 * tree is <prefix>/lib/norvane for an executable in <prefix>/bin. compiler_env and cargo work out
 * their result on their first call and keep it, so later environment changes are not seen. On that
 * first call cargo also creates a cache directory and writes a configuration file into it.
 */
#include "system/tools.hpp"

#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"
#include "system/files.hpp"
#include "system/process.hpp"

namespace norvane_system::paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalRuntimeName = "norvane-local";
constexpr std::string_view kRustCompilerName = "nrx-rust-compile";
constexpr std::string_view kLocalBinVar = "NORVANE_LOCAL_BIN";
constexpr std::string_view kNodeHelperVar = "NORVANE_NODE_HELPER";
constexpr std::string_view kRustCompilerVar = "NORVANE_RUST_COMPILER_BIN";
// The installed tree, relative to its prefix and then to lib/norvane.
constexpr std::string_view kInstalledRoot = "lib/norvane";
constexpr std::string_view kInstalledHelper = "ts/helper.mjs";
constexpr std::string_view kInstalledBackend = "nrx-backend";
constexpr std::string_view kInstalledPython = "python";
constexpr std::string_view kInstalledCargoConfig = "cargo-home/config.toml";
constexpr std::string_view kCargoCache = "norvane/cargo";
// Where Debian installs cargo and rustc.
constexpr std::string_view kDebianTools = "/usr/bin";
constexpr std::string_view kLocalRuntimeMissing =
    "The local runtime is missing. Reinstall the CLI with `npm install -g norvane`.";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The parent of a path, none for a root or an empty path.
std::optional<fs::path> parent(const fs::path& path) {
  // "/" and "" have no relative part. "a" has one, and its parent is "", so a second step up from
  // "a" gives none.
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// Where a helper program may lie for an executable in `dir`: beside it, then
// in the packaged layout A/<program>/C/<program> for A/B/C/norvane.
std::optional<fs::path> find_beside(const std::optional<fs::path>& dir, std::string_view program) {
  if (!dir) return std::nullopt;
  // Example: for dir "/opt/pkg/bin" this first tries "/opt/pkg/bin/<program>".
  if (fs::path candidate = *dir / program; is_file(candidate)) return candidate;
  const fs::path name = dir->filename();
  const auto up = parent(*dir);
  const auto grandparent = up ? parent(*up) : std::nullopt;
  // The filename is empty when dir ends in a separator or is a root. The grandparent is missing
  // for dirs like "a" or "/a", which are less than two levels deep.
  if (name.empty() || name == ".." || !grandparent) return std::nullopt;
  // For "/opt/pkg/bin" this tries "/opt/<program>/bin/<program>".
  if (fs::path candidate = *grandparent / program / name / program; is_file(candidate)) {
    return candidate;
  }
  return std::nullopt;
}

const char* variable(std::string_view name) { return std::getenv(std::string(name).c_str()); }

}  // namespace

// Symbolic links are followed when checking for a regular file. The path comes back as written, so
// a relative value stays relative to the current directory.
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
  // Set, even to an empty value, means the variable alone decides. A value that does not name a
  // file gives the missing-runtime error and is not searched past.
  if (variable(kLocalBinVar) != nullptr) {
    // A set variable is the only place looked at, so a mistake in it is reported.
    auto named = optional(kLocalBinVar);
    if (!named) return std::unexpected(std::string(kLocalRuntimeMissing));
    tools.local_runtime = std::move(*named);
  } else if (auto found = find_beside(dir, kLocalRuntimeName)) {
    tools.local_runtime = std::move(*found);
  } else {
    return std::unexpected(std::string(kLocalRuntimeMissing));
  }
  if (variable(kNodeHelperVar) != nullptr) {
    // A set variable that names no file leaves node_helper empty rather than failing, and the
    // installed tree is not consulted.
    tools.node_helper = optional(kNodeHelperVar);
  } else if (const auto root = installed_root(executable)) {
    if (fs::path helper = *root / kInstalledHelper; is_file(helper)) tools.node_helper = helper;
  }
  // Unlike the two lookups above, an invalid NORVANE_RUST_COMPILER_BIN falls back to the search
  // beside the executable.
  tools.rust_compiler = optional(kRustCompilerVar);
  if (!tools.rust_compiler) tools.rust_compiler = find_beside(dir, kRustCompilerName);
  return tools;
}

std::expected<Tools, std::string> tools() { return tools_for(self_executable()); }

fs::path self_executable() {
  std::error_code ec;
  // Linux only. On failure the empty path gives no directory, so tools_for reports the runtime
  // missing unless NORVANE_LOCAL_BIN is set.
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : executable;
}

std::optional<fs::path> installed_root(const fs::path& executable) {
  const auto dir = parent(executable);
  // Example: "/usr/bin/norvane" gives dir "/usr/bin" and prefix "/usr", so the root is
  // "/usr/lib/norvane" when that directory exists.
  const auto prefix = dir ? parent(*dir) : std::nullopt;
  if (!prefix) return std::nullopt;
  fs::path root = *prefix / kInstalledRoot;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  return root;
}

std::vector<std::string> compiler_env_for(const std::optional<fs::path>& root) {
  std::vector<std::string> env;
  if (!root) return env;
  const fs::path backend = *root / kInstalledBackend;
  // A NRX_BACKEND already in this process's environment is inherited by the child and left to win.
  if (variable("NRX_BACKEND") == nullptr && is_file(backend)) {
    env.push_back("NRX_BACKEND=" + backend.string());
  }
  const fs::path python = *root / kInstalledPython;
  std::error_code ec;
  if (fs::is_directory(python, ec)) {
    const char* own = variable("PYTHONPATH");
    // Example: PYTHONPATH "/x" gives "PYTHONPATH=/x:<root>/python". When it is unset or empty,
    // only the package directory is used, with no empty entry before it.
    const std::string before = own != nullptr && *own != '\0' ? std::string(own) + ":" : "";
    env.push_back("PYTHONPATH=" + before + python.string());
    if (variable("PYTHONDONTWRITEBYTECODE") == nullptr) {
      env.emplace_back("PYTHONDONTWRITEBYTECODE=1");
    }
  }
  return env;
}

const std::vector<std::string>& compiler_env() {
  // A function-local static: built once on first use, with thread-safe initialisation; later calls
  // return the same vector.
  static const std::vector<std::string> env = compiler_env_for(installed_root(self_executable()));
  return env;
}

Cargo cargo_for(const std::optional<fs::path>& root, const std::optional<fs::path>& cache) {
  // Any missing input, or a user-set CARGO_HOME, gives the defaults: program "cargo" and no extra
  // environment.
  if (!root || !cache || variable("CARGO_HOME") != nullptr) return {};
  const auto config = read_file(*root / kInstalledCargoConfig);
  if (!config) return {};
  const fs::path home = *cache / kCargoCache;
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return {};
  // Written again when the installed one changed, so an upgrade reaches it.
  if (read_file(home / "config.toml") != *config && !write_file(home / "config.toml", *config)) {
    return {};
  }
  const char* path = variable("PATH");
  // Example: PATH "/home/u/bin" gives "/usr/bin:/home/u/bin". An unset or empty PATH gives
  // "/usr/bin" alone.
  std::string search(kDebianTools);
  if (path != nullptr && *path != '\0') search += ":" + std::string(path);
  Cargo cargo;
  // When no cargo is found on the search, the bare name stays. The child's PATH is set to the same
  // search, so it resolves tools the same way.
  cargo.program = find_program(cargo.program, search).value_or(cargo.program);
  cargo.env = {"CARGO_HOME=" + home.string(), "PATH=" + search};
  return cargo;
}

const Cargo& cargo() {
  static const Cargo cargo = cargo_for(installed_root(self_executable()), user_cache_dir());
  return cargo;
}

std::optional<fs::path> user_cache_dir() {
  // A relative XDG_CACHE_HOME is ignored and HOME is used. An empty HOME counts as missing.
  if (const char* xdg = variable("XDG_CACHE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg);
  }
  const char* home = variable("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".cache";
}

}  // namespace norvane_system::paths
