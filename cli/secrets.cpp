#include "cli/secrets.hpp"

namespace norvane_cli {

CliResult<> secrets(const cli::SecretsCommand&) {
  return std::unexpected(not_built_yet("`norvane secrets`"));
}

}  // namespace norvane_cli
