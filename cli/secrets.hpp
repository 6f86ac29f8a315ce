// `norvane secrets list|set|delete`: the project's secrets on Norvane Cloud.
#pragma once

#include "cli/cli.hpp"
#include "cli/error.hpp"

namespace norvane_cli {

CliResult<> secrets(const cli::SecretsCommand& command);

}  // namespace norvane_cli
