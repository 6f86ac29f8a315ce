// Locating the helper programs of `norvane`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvane_system::paths {

struct Tools {
  std::filesystem::path local_runtime;
  std::optional<std::filesystem::path> node_helper;
  std::optional<std::filesystem::path> rust_compiler;
};

// Locates the helper programs relative to the running executable; the reason
// to show the user when the local runtime is missing.
std::expected<Tools, std::string> tools();
// The same lookup for an executable at `executable` (empty: nothing beside it).
std::expected<Tools, std::string> tools_for(const std::filesystem::path& executable);

// The variable's value, unchanged, when it names an existing regular file.
std::optional<std::filesystem::path> optional(std::string_view variable);

}  // namespace norvane_system::paths
