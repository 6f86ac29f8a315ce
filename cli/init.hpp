// `norvane init`: a new project in the current directory.
#pragma once

#include <optional>
#include <string>

#include "cli/error.hpp"

namespace norvane_cli::init {

CliResult<> init(bool force, const std::optional<std::string>& language,
                 const std::optional<std::string>& name, std::optional<bool> example);

}  // namespace norvane_cli::init
