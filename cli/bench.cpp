/*
 * Implements launch for `norvane bench` and `norvane verify`: the call ignores the program, input,
 * effects, events, faults and output, and returns an error from not_built_yet that names the
 * command selected by `verify`.
 */
#include "cli/bench.hpp"

namespace norvane_cli::bench {

CliResult<> launch(bool verify, const std::string&, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&,
                   std::optional<cli::Faults>, const std::optional<std::string>&) {
  return std::unexpected(not_built_yet(verify ? "`norvane verify`" : "`norvane bench`"));
}

}  // namespace norvane_cli::bench
