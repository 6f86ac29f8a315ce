// The program's entry: command line, start-up order and the ready line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "service_state.hpp"

namespace norvane_local::command {

// Carries the effect secret in place of `--effect-secret`: unlike the
// command line, a process's environment is not shown to other local users.
inline constexpr std::string_view kEffectSecretVariable = "NORVANE_EFFECT_SECRET";

struct Options {
  std::optional<std::string> db_path;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::optional<std::string> effect_url;
  std::optional<std::string> effect_secret;
};

enum class Action { Serve, Help, Version };

struct CommandLine {
  Action action = Action::Serve;
  Options options;
};

// What serving needs, once the options have been checked.
struct ServeConfig {
  std::string db_path;
  std::string host;
  std::uint16_t port;
  std::optional<EffectEndpoint> effect;
};

// Reads the arguments after the program name from left to right; help,
// version and the first error end the reading.
std::expected<CommandLine, LocalError> parse_arguments(std::span<const std::string_view> args);

// The effect secret of the environment, if set, removed from it: a process
// this one starts never inherits it, and the process's initial environment no
// longer shows its value. Call before any other thread runs.
std::optional<std::string> take_effect_secret();

// `--effect-secret` wins over `environment_secret`, which otherwise counts as
// the secret.
std::expected<ServeConfig, LocalError> check_options(Options options,
                                                     std::optional<std::string> environment_secret);

// Runs the service; returns the exit status when it stops before serving.
int run(int argc, char** argv);

}  // namespace norvane_local::command
