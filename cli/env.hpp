// The project's environment files and the variables read from the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"

namespace norvane_cli::env {

// Loads ".env", then ".env.local", of `directory`. A variable already set is
// never overwritten, so the real environment wins, then ".env", then
// ".env.local". Must run before any other thread exists.
void load_project_env(const std::filesystem::path& directory);
// Loads one file; any failure leaves the environment as it was, silently.
void load_env_file(const std::filesystem::path& file);

// Base address of the local runtime's public API, without trailing "/".
std::string runtime_url();
// Base address of the cloud API, without trailing "/".
std::string cloud_url();
// The trimmed `NORVANE_TOKEN`; none when unset or blank.
std::optional<std::string> api_token();
// What a cloud command returns when there is no token.
CliError token_missing(std::string title);
// Where to get a token: "Set NORVANE_TOKEN. Create a token at <console>."
std::string token_hint();

}  // namespace norvane_cli::env
