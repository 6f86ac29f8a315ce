// `norvane deploy`: uploading the project's programs and triggers, and the
// project's cloud id that every project call carries.
#pragma once

#include <optional>
#include <string>

#include "cli/config.hpp"
#include "cli/error.hpp"
#include "cli/http.hpp"
#include "cli/paths.hpp"

namespace norvane_session::deploy {

using norvane_cli::CliResult;

CliResult<> sync_deployment(const norvane_cli::http::Endpoint& endpoint,
                            const norvane_cli::config::ProjectConfig& config,
                            const norvane_cli::paths::Tools& tools,
                            const std::optional<std::string>& program);

// The cloud id of the project named `name`: the first listed project of that
// exact name. `endpoint` carries the token and no project id.
CliResult<std::string> project_id(const norvane_cli::http::Endpoint& endpoint,
                                  const std::string& name);

}  // namespace norvane_session::deploy
