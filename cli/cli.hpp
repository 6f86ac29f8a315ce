// The command line of `norvane`: its grammar and the parsed `Invocation`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/error.hpp"
#include "cli/faults.hpp"

namespace norvane_cli::cli {

// The nested command of `secrets`; `name` is empty for `List`.
struct SecretsCommand {
  enum class Action { List, Set, Delete };
  Action action = Action::List;
  std::string name;
  bool operator==(const SecretsCommand&) const = default;
};

struct Init {
  bool force = false;
  std::optional<std::string> language;
  std::optional<std::string> name;
  // true for --example, false for --no-example, absent with neither.
  std::optional<bool> example;
  bool operator==(const Init&) const = default;
};
struct Dev {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool operator==(const Dev&) const = default;
};
struct Deploy {
  std::optional<std::string> program;
  bool operator==(const Deploy&) const = default;
};
struct Programs {
  bool remote = false;
  bool operator==(const Programs&) const = default;
};
struct Executions {
  bool remote = false;
  bool operator==(const Executions&) const = default;
};
struct Inspect {
  std::string execution;
  bool remote = false;
  bool operator==(const Inspect&) const = default;
};
struct Start {
  std::string program;
  std::optional<std::string> input;
  bool remote = false;
  bool operator==(const Start&) const = default;
};
struct Send {
  std::string execution;
  std::string event;
  std::optional<std::string> payload;
  bool remote = false;
  bool operator==(const Send&) const = default;
};
struct Cancel {
  std::string execution;
  bool remote = false;
  bool operator==(const Cancel&) const = default;
};
struct Result {
  std::string execution;
  bool remote = false;
  bool operator==(const Result&) const = default;
};
struct Bench {
  std::string program;
  std::optional<std::string> input;
  std::optional<std::string> effects;
  std::optional<std::string> events;
  std::optional<std::string> out;
  bool operator==(const Bench&) const = default;
};
struct Verify {
  std::string program;
  std::optional<std::string> input;
  std::optional<std::string> effects;
  std::optional<std::string> events;
  std::optional<std::string> out;
  Faults faults = Faults::Sample;
  bool operator==(const Verify&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Secrets {
  SecretsCommand command;
  bool operator==(const Secrets&) const = default;
};

// One parsed command; the alternatives keep the order of the command table.
using Invocation = std::variant<Init, Dev, Deploy, Programs, Executions, Inspect, Start, Send,
                                Cancel, Result, Bench, Verify, Whoami, Secrets>;

// Text that ends the process without running a command: requested help or
// version (exit code 0), or help shown for a missing command (exit code 2).
struct Shown {
  std::string text;
  int code = 0;
};

using Parsed = std::variant<Invocation, Shown, CliError>;

// Matches the arguments (without the program name) against the grammar and
// makes the checks that follow parsing. Prints nothing.
Parsed parse(std::span<const std::string> args);

// `parse`, writing shown text to standard output and ending the process with
// its code; otherwise the invocation or the error.
CliResult<Invocation> parse_invocation(std::span<const std::string> args);

}  // namespace norvane_cli::cli
