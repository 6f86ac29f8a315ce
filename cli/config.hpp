// The project file norvane.toml: reading, validation, cron and time zones.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"

namespace norvane_cli::config {

struct Trigger {
  std::string name;
  std::string kind;  // "cron" or "webhook"
  std::string program;
  std::optional<std::string> schedule;  // cron only
  std::optional<std::string> timezone;  // cron only; "UTC" when not written
  std::optional<nlohmann::json> input;  // cron only, when written
};

struct ProjectConfig {
  std::filesystem::path root;
  std::filesystem::path manifest;
  std::string name;
  std::vector<std::string> programs;  // glob patterns, in the order written
  std::vector<Trigger> triggers;
};

// Reads and validates `root`/norvane.toml. Checking a cron trigger's time
// zone may start `node`.
CliResult<ProjectConfig> load_config(const std::filesystem::path& root);

// Checks a five-field cron schedule; `trigger` names it in the messages.
CliResult<> validate_cron(std::string_view schedule, std::string_view trigger);

// Whether `node` knows the time-zone name ("UTC" is known without it).
bool valid_timezone(std::string_view zone);

}  // namespace norvane_cli::config
