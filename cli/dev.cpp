/*
 * dev ignores its arguments and always returns not_built_yet's `norvane dev` error.
 */
#include "cli/dev.hpp"

namespace norvane_cli::dev {

CliResult<> dev(const std::optional<std::string>&, std::optional<std::uint16_t>) {
  return std::unexpected(not_built_yet("`norvane dev`"));
}

}  // namespace norvane_cli::dev
