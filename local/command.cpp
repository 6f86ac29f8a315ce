/*
 * Parses the command line into options, checks them into a ServeConfig and starts serving. run
 * ignores SIGPIPE and takes the effect secret out of the environment before anything else. It then
 * answers help or version, or goes on to check_options and serve. serve opens the runtime, counts
 * the restored waiting executions and has the resumer take stock. It then spawns the listeners
 * while holding the output lock, prints the ready line, starts the resumer and parks the main
 * thread. Every failure prints one line to stderr and yields exit status 1.
 */
#include "command.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "output.hpp"
#include "server.hpp"
#include "text.hpp"

namespace norvane_local::command {
namespace {

// The main thread checks `stopped()` once per period, so a stop can wait up to an hour to be seen.
constexpr std::chrono::hours kParkPeriod{1};

// Every command-line or option error is reported as invalid input.
LocalError usage_error(std::string_view text) { return LocalError::invalid_input(std::string(text)); }

template <class... Args>
LocalError usage_error(fmt::format_string<Args...> pattern, Args&&... args) {
  return usage_error(fmt::format(pattern, std::forward<Args>(args)...));
}

// Serving one thread per connection needs many descriptors; take all the
// system allows.
void raise_open_file_limit() {
  rlimit limit{};
  // Nothing changes when the limit cannot be read or is already at its hard maximum.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

Json ready_line(const Listeners& listeners, std::uint64_t restored) {
  Json::Object line;
  line.emplace("controlPort", Json(listeners.control_port()));
  line.emplace("controlToken", Json(listeners.control_token()));
  line.emplace("port", Json(listeners.port()));
  line.emplace("restored", Json(restored));
  line.emplace("type", Json("ready"));
  return Json(std::move(line));
}

// Prints the error's display text as one line and gives run its exit status.
int fail(const LocalError& error) {
  std::fprintf(stderr, "%s\n", error.display().c_str());
  return 1;
}

// Opens the runtime, starts the listeners and prints the ready line, then
// serves until the process is ended; returns only when something fails.
int serve(ServeConfig config) {
  raise_open_file_limit();
  auto sink = std::make_shared<OutputSink>(STDOUT_FILENO);
  auto runtime = LocalRuntime::open(config.db_path, std::move(config.effect), Emitter(sink));
  if (!runtime) return fail(runtime.error());
  // The restored count goes out in the ready line.
  auto restored = (*runtime)->restored_waiting();
  if (!restored) return fail(restored.error());
  // Stock is taken before any listener starts, while the resumer itself starts only after the
  // ready line.
  if (auto taken = (*runtime)->resumer.take_stock(); !taken) return fail(taken.error());
  // Shared ownership, because the listeners get their own reference to the runtime.
  std::shared_ptr<LocalRuntime> shared = std::move(*runtime);

  std::optional<Listeners> listeners;
  {
    // Held from before the listeners start, so no event line can precede the
    // ready line.
    auto out = sink->lock();
    // On failure the early return destroys `out`, releasing the output lock before fail writes to
    // stderr.
    auto spawned = Listeners::spawn(config.host, config.port, shared);
    if (!spawned) return fail(spawned.error());
    listeners.emplace(std::move(*spawned));
    out.write_line(ready_line(*listeners, *restored));
  }
  // After the ready line, which comes before every event line.
  shared->resumer.start();
  while (!listeners->stopped()) std::this_thread::sleep_for(kParkPeriod);
  // Reached only once the listeners report that they stopped.
  return 0;
}

}  // namespace

std::expected<CommandLine, LocalError> parse_arguments(std::span<const std::string_view> args) {
  CommandLine line;
  Options& options = line.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Only says that another argument follows, not that it is a value. With "--db --port",
    // "--port" becomes the database path.
    const bool has_value = i + 1 < args.size();
    const std::optional<std::string> value =
        has_value ? std::optional<std::string>(std::string(args[i + 1])) : std::nullopt;
    if (arg == "--db") {
      // As the last argument, --db, --effect-url and --effect-secret set their option to empty,
      // and check_options reports the gap. A repeated flag keeps its last value.
      options.db_path = value;
    } else if (arg == "--host") {
      if (!has_value) return std::unexpected(usage_error(message::host_needs_value));
      options.host = *value;
    } else if (arg == "--port") {
      // --host and --port fail here at once when nothing follows them.
      if (!has_value) return std::unexpected(usage_error(message::port_needs_value));
      const auto port = parse_port(*value);
      if (!port) return std::unexpected(usage_error(message::invalid_port, *value));
      options.port = *port;
    } else if (arg == "--effect-url") {
      options.effect_url = value;
    } else if (arg == "--effect-secret") {
      options.effect_secret = value;
    } else if (arg == "-h" || arg == "--help") {
      // Returns before reading on, so later arguments, even unknown ones, are never checked.
      line.action = Action::Help;
      return line;
    } else if (arg == "-V" || arg == "--version") {
      line.action = Action::Version;
      return line;
    } else {
      return std::unexpected(usage_error(message::unknown_argument, arg));
    }
    // Skips the argument just consumed as a value.
    if (has_value) ++i;
  }
  return line;
}

std::optional<std::string> take_effect_secret() {
  const std::string name(kEffectSecretVariable);
  std::optional<std::string> secret;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An entry matches only if the name is followed directly by '=', so
    // NORVANE_EFFECT_SECRET_X=... is skipped.
    if (std::strncmp(*entry, name.c_str(), name.size()) != 0 || (*entry)[name.size()] != '=') {
      continue;
    }
    char* value = *entry + name.size() + 1;
    // The first entry is the one getenv gives.
    if (!secret) secret = std::string(value);
    // /proc/<pid>/environ goes on showing the strings the process started
    // with, whatever unsetenv does: the value is overwritten where it lies.
    std::memset(value, 0, std::strlen(value));
  }
  // Removed only after every copy has been overwritten in place.
  if (secret) ::unsetenv(name.c_str());
  return secret;
}

std::expected<ServeConfig, LocalError> check_options(Options options,
                                                     std::optional<std::string> environment_secret) {
  // A secret given on the command line wins, and the environment's is dropped.
  if (!options.effect_secret) options.effect_secret = std::move(environment_secret);
  if (!options.db_path) {
    return std::unexpected(usage_error(message::db_required));
  }
  // The URL and the secret must come together. A URL without a secret from either source is an
  // error, and so is a secret without a URL.
  if (options.effect_url.has_value() != options.effect_secret.has_value()) {
    return std::unexpected(usage_error(message::effect_options_paired));
  }
  std::optional<EffectEndpoint> effect;
  if (options.effect_url) {
    effect = EffectEndpoint{std::move(*options.effect_url), std::move(*options.effect_secret)};
  }
  // Host and port keep their Options defaults when not given.
  return ServeConfig{std::move(*options.db_path), std::move(options.host), options.port,
                     std::move(effect)};
}

int run(int argc, char** argv) {
  // A write to a closed pipe or socket then fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Taken before parsing and before serve starts any thread, as take_effect_secret requires.
  std::optional<std::string> environment_secret = take_effect_secret();
  // argc of 0 gives an empty list; otherwise the program name is skipped.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto line = parse_arguments(args);
  if (!line) return fail(line.error());
  switch (line->action) {
    case Action::Help:
      // Help goes to stderr, while the version goes to stdout and is flushed before returning.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message::usage.size()), message::usage.data());
      return 0;
    case Action::Version:
      std::fprintf(stdout, "%.*s\n", static_cast<int>(message::version.size()),
                   message::version.data());
      std::fflush(stdout);
      return 0;
    case Action::Serve:
      break;
  }
  auto config = check_options(std::move(line->options), std::move(environment_secret));
  if (!config) return fail(config.error());
  return serve(std::move(*config));
}

}  // namespace norvane_local::command
