// The program and execution commands, against the local runtime or, with
// `remote`, the cloud; the cloud endpoint of the project; JSON read from a
// literal or a file; path-segment encoding.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "cli/http.hpp"
#include "cli/json_input.hpp"
#include "cli/output.hpp"

namespace norvane_session::commands {

using norvane_cli::CliResult;

CliResult<> programs(bool remote);
CliResult<> executions(bool remote);
CliResult<> inspect(const std::string& execution, bool remote);
CliResult<> start(const std::string& program, const std::optional<std::string>& input, bool remote);
CliResult<> send(const std::string& execution, const std::string& event,
                 const std::optional<std::string>& payload, bool remote);
CliResult<> cancel(const std::string& execution, bool remote);
CliResult<> result(const std::string& execution, bool remote);
CliResult<> whoami();

// The cloud endpoint of the project in the current directory: token first,
// then norvane.toml, then the project id looked up by the project's name.
CliResult<norvane_cli::http::Endpoint> remote_endpoint();

// Also below `session`, for `verify`.
using norvane_cli::commands::read_json;

// One URL path segment, percent-encoded.
std::string encode(std::string_view text);

// The labelled lines that show one execution object.
norvane_cli::output::Record record_fields(const nlohmann::json& execution);
// The program name of an execution object, else its program id.
std::string program_label(const nlohmann::json& execution);

}  // namespace norvane_session::commands
