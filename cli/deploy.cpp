/*
 * sync_deployment ignores its arguments and always returns not_built_yet's `norvane deploy` error.
 */
#include "cli/deploy.hpp"

namespace norvane_cli::deploy {

CliResult<> sync_deployment(const http::Endpoint&, const config::ProjectConfig&,
                            const paths::Tools&, const std::optional<std::string>&) {
  return std::unexpected(not_built_yet("`norvane deploy`"));
}

}  // namespace norvane_cli::deploy
