// `norvane deploy`: uploading the project's programs with their artifacts
// and effect bundles, then replacing the project's triggers; and the
// project's cloud id that every project call carries.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/model.hpp"
#include "adapters/registry.hpp"
#include "cli/config.hpp"
#include "cli/error.hpp"
#include "cli/http.hpp"

namespace norvane_session::deploy {

using norvane_cli::CliResult;

// Uploads every discovered program, or those whose id or slug is
// `selection`, then sends the whole trigger list of `config`. Stops at the
// first failure: programs uploaded before it stay uploaded. Prints the result.
CliResult<> sync_deployment(const norvane_cli::http::Endpoint& endpoint,
                            const norvane_cli::config::ProjectConfig& config,
                            std::span<const norvane_adapters::model::Program> programs,
                            const std::optional<std::string>& selection,
                            const norvane_adapters::Registry& registry);

// The "artifact" member of a program's upload: the envelope's values where
// the artifact has them, the program's own (or fixed defaults) otherwise.
nlohmann::json artifact_object(const norvane_adapters::model::Program& program);

// The deployed program names and the cloud's trigger list, as a block.
void print_deploy(std::span<const std::string> names, const nlohmann::json& triggers);

// The cloud id of the project named `name`: the first listed project of that
// exact name. `endpoint` carries the token and no project id.
CliResult<std::string> project_id(const norvane_cli::http::Endpoint& endpoint,
                                  const std::string& name);

}  // namespace norvane_session::deploy
