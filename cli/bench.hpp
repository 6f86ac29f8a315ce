// `norvane bench` and `norvane verify`: in-process runs of one program.
#pragma once

#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "cli/error.hpp"

namespace norvane_cli::bench {

CliResult<> launch(bool verify, const std::string& program, const std::optional<std::string>& input,
                   const std::optional<std::string>& effects,
                   const std::optional<std::string>& events, std::optional<cli::Faults> faults,
                   const std::optional<std::string>& out);

}  // namespace norvane_cli::bench
