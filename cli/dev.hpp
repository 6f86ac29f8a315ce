// `norvane dev`: the local development session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/error.hpp"

namespace norvane_cli::dev {

CliResult<> dev(const std::optional<std::string>& host, std::optional<std::uint16_t> port);

}  // namespace norvane_cli::dev
