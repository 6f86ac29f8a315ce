#include "cli/secrets.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cli/json_access.hpp"
#include "cli/output.hpp"
#include "cli/text.hpp"

namespace norvane_cli {
namespace {

using Action = cli::SecretsCommand::Action;

constexpr std::string_view kListPath = "/v1/projects/{}/secrets";
constexpr std::string_view kSecretPath = "/v1/projects/{}/secrets/{}";
constexpr std::string_view kListStep = "Listing secrets";
constexpr std::string_view kSetStep = "Setting secret";
constexpr std::string_view kDeleteStep = "Deleting secret";

constexpr std::string_view kNameOnly =
    "Pass the secret name only. The value is read from a prompt or stdin.";
constexpr std::string_view kNameUnusable = "A secret name cannot be empty, \".\" or \"..\".";
constexpr std::string_view kPrompt = "Value: ";
constexpr std::string_view kCannotHide = "Could not hide secret input. Pipe the value on stdin.";
constexpr std::string_view kNotUtf8 = "The secret value is not valid UTF-8.";
constexpr std::string_view kEmptyValue = "Secret value is empty.";
constexpr std::string_view kNoSecrets = "\nNo secrets.\n\n";
constexpr std::string_view kSecretLine = "{}  {}\n";
constexpr std::string_view kSetDone = "Set {}\n";
constexpr std::string_view kDeleteDone = "Deleted {}\n";

constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};

// The terminal settings from before echo was turned off. A signal handler can
// reach nothing but static storage; this is written before any handler that
// reads it is installed, and only read while one is.
termios g_saved_terminal;

extern "C" void restore_terminal_and_end(int signal) {
  // tcsetattr and raise are async-signal-safe. SA_RESETHAND has put back the
  // default action, so the raised signal ends the process once this returns.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::raise(signal);
}

// While alive, the signals that end a process first restore the terminal.
// Signals that the process ignores stay ignored.
class TerminalRestoringSignals {
 public:
  TerminalRestoringSignals() {
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    action.sa_flags = SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &action, nullptr);
    }
  }
  ~TerminalRestoringSignals() {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  TerminalRestoringSignals(const TerminalRestoringSignals&) = delete;
  TerminalRestoringSignals& operator=(const TerminalRestoringSignals&) = delete;

 private:
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Reads up to and including the first line break, or to the end of input.
std::expected<std::string, std::error_code> read_line() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0) return line;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    line += c;
    if (c == '\n') return line;
  }
}

// One line typed with echo off; the settings are restored however it ends.
CliResult<std::string> read_hidden_line() {
  write_stderr(kPrompt);
  if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) {
    return std::unexpected(CliError::plain(std::string(kCannotHide)));
  }
  // Installed before echo goes off, so no moment exists in which a signal
  // could end the process with echo off.
  const TerminalRestoringSignals restoring;
  termios quiet = g_saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    return std::unexpected(CliError::plain(std::string(kCannotHide)));
  }
  auto line = read_line();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  if (!line) return std::unexpected(CliError::plain(line.error().message()));
  // The typed Enter was not echoed.
  write_stderr("\n");
  return std::move(*line);
}

CliResult<std::string> read_value() {
  std::string value;
  if (::isatty(STDIN_FILENO) != 0) {
    auto line = read_hidden_line();
    if (!line) return std::unexpected(line.error());
    value = std::move(*line);
  } else {
    auto all = text::read_to_end(STDIN_FILENO);
    if (!all) return std::unexpected(CliError::plain(all.error().message()));
    value = std::move(*all);
  }
  if (!nrx_base::utf8::is_valid(value)) return std::unexpected(CliError::plain(std::string(kNotUtf8)));
  // One line ending goes; spaces and inner line breaks are part of the value.
  if (value.ends_with('\n')) {
    value.pop_back();
    if (value.ends_with('\r')) value.pop_back();
  }
  if (value.empty()) return std::unexpected(CliError::plain(std::string(kEmptyValue)));
  return value;
}

// The name becomes one path segment. Encoding keeps "/", "?" and "#" inside
// it, but the client still removes the dot segments "." and "..", which would
// turn the request into one on the project's own path.
CliResult<std::string> secret_path(const http::Endpoint& endpoint, const std::string& name) {
  if (name.find('=') != std::string::npos) {
    return std::unexpected(CliError::plain(std::string(kNameOnly)));
  }
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(CliError::plain(std::string(kNameUnusable)));
  }
  return fmt::format(kSecretPath, endpoint.project_id.value_or(""),
                     http::encode_segment(name));
}

CliResult<> list(const http::Endpoint& endpoint) {
  const auto reply = http::request(
      endpoint, "GET", fmt::format(kListPath, endpoint.project_id.value_or("")));
  if (!reply) return std::unexpected(http::cloud_failure(reply.error(), kListStep));
  const auto items = reply->is_object() ? reply->find("secrets") : reply->end();
  if (items == reply->end() || !items->is_array() || items->empty()) {
    output::print(kNoSecrets);
    return {};
  }
  std::string out = "\n";
  for (const nlohmann::json& item : *items) {
    out += fmt::format(kSecretLine, json_access::string_member(item, "name"),
                       json_access::string_member(item, "updatedAt"));
  }
  out += '\n';
  output::print(out);
  return {};
}

CliResult<> set(const http::Endpoint& endpoint, const std::string& name) {
  const auto path = secret_path(endpoint, name);
  if (!path) return std::unexpected(path.error());
  auto value = read_value();
  if (!value) return std::unexpected(value.error());
  const nlohmann::json body = {{"value", std::move(*value)}};
  const auto reply = http::request(endpoint, "PUT", *path, &body);
  if (!reply) return std::unexpected(http::cloud_failure(reply.error(), kSetStep));
  output::print(fmt::format(kSetDone, name));
  return {};
}

CliResult<> remove(const http::Endpoint& endpoint, const std::string& name) {
  const auto path = secret_path(endpoint, name);
  if (!path) return std::unexpected(path.error());
  const auto reply = http::request(endpoint, "DELETE", *path);
  if (!reply) return std::unexpected(http::cloud_failure(reply.error(), kDeleteStep));
  output::print(fmt::format(kDeleteDone, name));
  return {};
}

}  // namespace

CliResult<> secrets(const cli::SecretsCommand& command, const http::Endpoint& endpoint) {
  switch (command.action) {
    case Action::List:
      return list(endpoint);
    case Action::Set:
      return set(endpoint, command.name);
    case Action::Delete:
      return remove(endpoint, command.name);
  }
  return {};
}

}  // namespace norvane_cli
