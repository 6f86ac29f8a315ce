/*
 * Implements the `norvane` entry point. main ignores SIGPIPE. run loads the current directory's
 * project environment and copies the arguments after the program name. dispatch parses them into
 * an invocation and visits it with one lambda per command. Every command returns a CliResult, and
 * main turns success into exit code 0 and an error into that error's code. Deploy is the only
 * command that builds an adapter registry here: it resolves directory, endpoint, configuration,
 * tools and programs in that order before syncing.
 */
#include "app/dispatch.hpp"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "adapters/discovery.hpp"
#include "adapters/registry.hpp"
#include "app/init.hpp"
#include "cli/config.hpp"
#include "cli/env.hpp"
#include "cli/output.hpp"
#include "system/tools.hpp"
#include "cli/secrets.hpp"
#include "session/commands.hpp"
#include "session/deploy.hpp"
#include "session/dev.hpp"
#include "verify/launch.hpp"

namespace norvane_app {
namespace {

namespace cli = norvane_cli::cli;
namespace config = norvane_cli::config;
namespace env = norvane_cli::env;
namespace output = norvane_cli::output;
namespace paths = norvane_system::paths;
namespace commands = norvane_session::commands;
namespace deploy = norvane_session::deploy;
namespace dev = norvane_session::dev;

using norvane_cli::CliError;

// Uses the error_code form of current_path, so a deleted or unreadable working directory becomes a
// plain CliError instead of a thrown exception.
CliResult<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(CliError::plain(ec.message()));
  return dir;
}

// Each step needs the ones before it; the first failure ends the sequence.
// The token is checked before norvane.toml is read. Once the registry exists
// every adapter is shut down, whatever discovery and the upload returned.
CliResult<> deploy_project(const std::optional<std::string>& program) {
  const auto dir = current_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto endpoint = commands::remote_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  const auto config = config::load_config(*dir);
  if (!config) return std::unexpected(config.error());
  const auto tools = paths::tools();
  if (!tools) return std::unexpected(CliError::plain(tools.error()));
  // ShutdownOnExit is declared after the registry, so it is destroyed first on every return below,
  // and adapters are shut down while the registry still exists.
  const norvane_adapters::Registry registry(*tools);
  const norvane_adapters::ShutdownOnExit shutdown(registry);
  const auto programs =
      norvane_adapters::compile::discover(config->root, config->programs, registry);
  if (!programs) return std::unexpected(programs.error());
  return deploy::sync_deployment(*endpoint, *config, *programs, program, registry);
}

// Merges the command lambdas into one visitor for std::visit. The using-declaration puts every
// operator() in one overload set, and aggregate class template argument deduction builds it
// straight from the lambda list.
template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader is gone must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // argc is never negative, so the cast to size_t keeps its value, and the span covers exactly
  // argv[0] to argv[argc - 1].
  const auto outcome = run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (outcome) return 0;
  const CliError& error = outcome.error();
  // Raw errors carry text that is already formatted. It is written byte for byte with no newline
  // added. A raw error without a message prints nothing but still sets the exit code.
  if (!error.raw()) {
    output::render_error(error);
  } else if (error.message()) {
    std::fwrite(error.message()->data(), 1, error.message()->size(), stderr);
  }
  return error.code();
}

CliResult<> run(std::span<char* const> argv) {
  const auto dir = current_dir();
  if (!dir) return std::unexpected(dir.error());
  // Loaded before parsing and dispatch, so every command, including the remote endpoint lookups,
  // sees the project's environment variables.
  env::load_project_env(*dir);
  std::vector<std::string> args;
  // Index 0 is the program name and is skipped. An argv holding only that gives the parser an
  // empty list.
  for (std::size_t i = 1; i < argv.size(); ++i) args.emplace_back(argv[i]);
  return dispatch(args);
}

CliResult<> dispatch(std::span<const std::string> args) {
  auto invocation = cli::parse_invocation(args);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  // The variant needs one matching lambda for each alternative, or the visit does not compile.
  // Each lambda yields CliResult<>.
  return std::visit(
      Overloaded{
          [](const cli::Init& c) { return init::init(c.force, c.language, c.name, c.example); },
          [](const cli::Dev& c) { return dev::dev(c.host, c.port); },
          [](const cli::Deploy& c) { return deploy_project(c.program); },
          [](const cli::Programs& c) { return commands::programs(c.remote); },
          [](const cli::Executions& c) { return commands::executions(c.remote); },
          [](const cli::Inspect& c) { return commands::inspect(c.execution, c.remote); },
          [](const cli::Start& c) { return commands::start(c.program, c.input, c.remote); },
          [](const cli::Send& c) {
            return commands::send(c.execution, c.event, c.payload, c.remote);
          },
          [](const cli::Cancel& c) { return commands::cancel(c.execution, c.remote); },
          [](const cli::Result& c) { return commands::result(c.execution, c.remote); },
          [](const cli::Bench& c) {
            // bench and verify share one launcher: false with no fault set runs a benchmark, while
            // verify passes true and its requested faults.
            return norvane_verify::bench::launch(false, c.program, c.input, c.effects, c.events,
                                                 std::nullopt, c.out);
          },
          [](const cli::Verify& c) {
            return norvane_verify::bench::launch(true, c.program, c.input, c.effects, c.events,
                                                 c.faults, c.out);
          },
          [](const cli::Whoami&) { return commands::whoami(); },
          [](const cli::Secrets& c) -> CliResult<> {
            // The explicit CliResult<> return type is needed because this lambda returns both a
            // std::unexpected and a CliResult.
            const auto endpoint = commands::remote_endpoint();
            if (!endpoint) return std::unexpected(endpoint.error());
            return norvane_cli::secrets(c.command, *endpoint);
          },
      },
      *invocation);
}

}  // namespace norvane_app
