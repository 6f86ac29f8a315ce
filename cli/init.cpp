/*
 * Answers `norvane init` with the error that not_built_yet builds, whatever arguments are passed.
 */
#include "cli/init.hpp"

namespace norvane_cli::init {

CliResult<> init(bool, const std::optional<std::string>&, const std::optional<std::string>&,
                 std::optional<bool>) {
  return std::unexpected(not_built_yet("`norvane init`"));
}

}  // namespace norvane_cli::init
