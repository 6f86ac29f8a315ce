// JSON given on the command line: a literal, or else the path of a file.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"

namespace norvane_cli::commands {

// A JSON literal, or else the path of a JSON file. Without a text: an empty
// object when `object_default` is set, else null. Errors carry `title`.
CliResult<nlohmann::json> read_json(const std::optional<std::string>& text, bool object_default,
                                    std::string_view title);

}  // namespace norvane_cli::commands
