// Locating the helper programs of `norvane`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane_system::paths {

struct Tools {
  std::filesystem::path local_runtime;
  std::optional<std::filesystem::path> node_helper;
  std::optional<std::filesystem::path> rust_compiler;
};

// Locates the helper programs relative to the running executable; the reason
// to show the user when the local runtime is missing. An installed tree
// names the TypeScript compiler helper when NORVANE_NODE_HELPER is unset.
std::expected<Tools, std::string> tools();
// The same lookup for an executable at `executable` (empty: nothing beside it).
std::expected<Tools, std::string> tools_for(const std::filesystem::path& executable);

// The running executable, symbolic links resolved; empty when unknown.
std::filesystem::path self_executable();

// The rest of an installed tree, <prefix>/lib/norvane for an executable in
// <prefix>/bin; none when there is no such folder (a build tree).
std::optional<std::filesystem::path> installed_root(const std::filesystem::path& executable);

// What the compilers (the TypeScript compiler helper under node, python3)
// read and an installed tree at `root` supplies, "NAME=value" each, for the
// child's environment alone: NRX_BACKEND when it is unset, the Python
// compiler package on PYTHONPATH after the user's own entries, and, when
// PYTHONDONTWRITEBYTECODE is unset, no compiled modules written: the install
// compiled the package, and the prefix holds only what it installed.
std::vector<std::string> compiler_env_for(const std::optional<std::filesystem::path>& root);
// The same for the running executable, worked out once.
const std::vector<std::string>& compiler_env();

// How to run cargo: the program and what its environment gains.
struct Cargo {
  std::string program = "cargo";
  std::vector<std::string> env;
};
// For an installed tree at `root` and CARGO_HOME unset: a cargo home under
// `cache` (the user's own, since cargo writes into its home) seeded with the
// tree's read-only offline configuration, and Debian's toolchain ahead of
// another cargo on PATH, which may lack the wasm32 standard library. Plain
// cargo otherwise, and when the home cannot be made.
Cargo cargo_for(const std::optional<std::filesystem::path>& root,
                const std::optional<std::filesystem::path>& cache);
// The same for the running executable and the user's cache directory,
// worked out (and seeded) once.
const Cargo& cargo();

// The user's cache directory: XDG_CACHE_HOME when it is absolute, else
// HOME/.cache; none without either.
std::optional<std::filesystem::path> user_cache_dir();

// The variable's value, unchanged, when it names an existing regular file.
std::optional<std::filesystem::path> optional(std::string_view variable);

}  // namespace norvane_system::paths
