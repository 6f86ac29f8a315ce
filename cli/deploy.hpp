// `norvane deploy`: uploading the project's programs and triggers.
#pragma once

#include <optional>
#include <string>

#include "cli/config.hpp"
#include "cli/error.hpp"
#include "cli/http.hpp"
#include "cli/paths.hpp"

namespace norvane_cli::deploy {

CliResult<> sync_deployment(const http::Endpoint& endpoint, const config::ProjectConfig& config,
                            const paths::Tools& tools, const std::optional<std::string>& program);

}  // namespace norvane_cli::deploy
