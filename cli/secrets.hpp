// `norvane secrets list|set|delete`: the project's secrets on Norvane Cloud.
#pragma once

#include "cli/cli.hpp"
#include "cli/error.hpp"
#include "cli/http.hpp"

namespace norvane_cli {

// Runs one secrets action against `endpoint`, the project's cloud endpoint,
// which the caller builds first: its errors come before anything here. A
// value is read from a hidden prompt when standard input is a terminal, else
// from the whole of standard input.
CliResult<> secrets(const cli::SecretsCommand& command, const http::Endpoint& endpoint);

}  // namespace norvane_cli
