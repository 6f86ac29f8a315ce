#include "cli/bench.hpp"

namespace norvane_cli::bench {

CliResult<> launch(bool verify, const std::string&, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&,
                   std::optional<cli::Faults>, const std::optional<std::string>&) {
  return std::unexpected(not_built_yet(verify ? "verify" : "bench"));
}

}  // namespace norvane_cli::bench
