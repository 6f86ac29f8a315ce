/*
 * Each command here returns at once with the error built by `not_built_yet` for its own label, and
 * does no local or remote work. Parameters are left unnamed because none is read.
 */
#include "cli/commands.hpp"

namespace norvane_cli::commands {

CliResult<> programs(bool) { return std::unexpected(not_built_yet("`norvane programs`")); }
CliResult<> executions(bool) { return std::unexpected(not_built_yet("`norvane executions`")); }
CliResult<> inspect(const std::string&, bool) {
  return std::unexpected(not_built_yet("`norvane executions inspect`"));
}
CliResult<> start(const std::string&, const std::optional<std::string>&, bool) {
  return std::unexpected(not_built_yet("`norvane start`"));
}
CliResult<> send(const std::string&, const std::string&, const std::optional<std::string>&, bool) {
  return std::unexpected(not_built_yet("`norvane send`"));
}
CliResult<> cancel(const std::string&, bool) {
  return std::unexpected(not_built_yet("`norvane cancel`"));
}
CliResult<> result(const std::string&, bool) {
  return std::unexpected(not_built_yet("`norvane result`"));
}
CliResult<> whoami() { return std::unexpected(not_built_yet("`norvane whoami`")); }
// Returns the same kind of error, labeled for cloud access instead of a command, so no
// `http::Endpoint` is ever produced here.
CliResult<http::Endpoint> remote_endpoint() {
  return std::unexpected(not_built_yet("Norvane Cloud access"));
}

}  // namespace norvane_cli::commands
