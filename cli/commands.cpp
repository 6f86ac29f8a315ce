#include "cli/commands.hpp"

namespace norvane_cli::commands {

CliResult<> programs(bool) { return std::unexpected(not_built_yet("programs")); }
CliResult<> executions(bool) { return std::unexpected(not_built_yet("executions")); }
CliResult<> inspect(const std::string&, bool) {
  return std::unexpected(not_built_yet("executions inspect"));
}
CliResult<> start(const std::string&, const std::optional<std::string>&, bool) {
  return std::unexpected(not_built_yet("start"));
}
CliResult<> send(const std::string&, const std::string&, const std::optional<std::string>&, bool) {
  return std::unexpected(not_built_yet("send"));
}
CliResult<> cancel(const std::string&, bool) { return std::unexpected(not_built_yet("cancel")); }
CliResult<> result(const std::string&, bool) { return std::unexpected(not_built_yet("result")); }
CliResult<> whoami() { return std::unexpected(not_built_yet("whoami")); }
CliResult<http::Endpoint> remote_endpoint() {
  return std::unexpected(not_built_yet("--remote"));
}

}  // namespace norvane_cli::commands
