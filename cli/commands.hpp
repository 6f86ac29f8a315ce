// The program and execution commands, local or against the cloud.
#pragma once

#include <optional>
#include <string>

#include "cli/error.hpp"
#include "cli/http.hpp"

namespace norvane_cli::commands {

CliResult<> programs(bool remote);
CliResult<> executions(bool remote);
CliResult<> inspect(const std::string& execution, bool remote);
CliResult<> start(const std::string& program, const std::optional<std::string>& input, bool remote);
CliResult<> send(const std::string& execution, const std::string& event,
                 const std::optional<std::string>& payload, bool remote);
CliResult<> cancel(const std::string& execution, bool remote);
CliResult<> result(const std::string& execution, bool remote);
CliResult<> whoami();
// The cloud endpoint of the current project, with token and project id.
CliResult<http::Endpoint> remote_endpoint();

}  // namespace norvane_cli::commands
