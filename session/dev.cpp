#include "session/dev.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "adapters/discovery.hpp"
#include "base/utf8.hpp"
#include "cli/http.hpp"
#include "cli/json_access.hpp"
#include "cli/text.hpp"
#include "session/dev_support.hpp"
#include "system/random.hpp"

namespace norvane_session::dev {
namespace {

namespace fs = std::filesystem;
namespace paths = norvane_system::paths;
namespace http = norvane_cli::http;
using nlohmann::json;
using norvane_cli::json_access::string_member;

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::uint16_t kDefaultPort = 3477;
constexpr std::chrono::seconds kReadyWait{30};
constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kNotReady = "The local runtime did not become ready.";
constexpr std::string_view kRegistrationFailed = "Program registration failed ({}). {}";
constexpr std::string_view kPortMoved = "Port {} was in use, using {} instead.\n";
constexpr std::string_view kEffectUrl = "http://127.0.0.1:{}/effects";
constexpr std::string_view kEffectSecretEntry = "NORVANE_EFFECT_SECRET={}";
constexpr std::string_view kStopped = "\nStopped\n";
constexpr std::string_view kRuntimeStopped =
    "✖ The local runtime stopped ({}). Stop `norvane dev` with Ctrl-C and start it again.\n";
constexpr std::string_view kSummaryHead =
    "\n✔ Local runtime ready\n\n"
    "  Programs  {}\n"
    "  Runtime   http://{}:{}\n";
constexpr std::string_view kSummaryRestored = "  Restored  {} waiting execution{}\n";
constexpr std::string_view kSummaryTail =
    "\n"
    "  Start a program with `norvane start <program>` while this process is running.\n"
    "  Stop it and run `norvane dev` again to resume waiting executions.\n";
constexpr int kEngineFormatVersion = 1;

// Terminates the child when a step after its start fails.
class TerminateOnExit {
 public:
  explicit TerminateOnExit(paths::Child& child) : child_(child) {}
  ~TerminateOnExit() { terminate(child_); }
  TerminateOnExit(const TerminateOnExit&) = delete;
  TerminateOnExit& operator=(const TerminateOnExit&) = delete;

 private:
  paths::Child& child_;
};

// The write end of the stop pipe. A signal handler can reach nothing but a
// global; it is set once, before the handler is installed.
std::atomic<int> stop_pipe{-1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: with the pipe full, a stop is already on its way.
  if (const int fd = stop_pipe.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// SIGINT, SIGTERM and SIGHUP each send a stop on the channel, whatever thread
// the signal lands on: the handler only writes to a pipe, which a thread of
// its own turns into messages.
CliResult<> install_stop_signals(std::shared_ptr<LoopChannel> channel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_failure(errno));
  paths::UniqueFd read_end(fds[0]);
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fds[1]);
    return std::unexpected(system_failure(error));
  }
  stop_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return std::unexpected(system_failure(errno));
    }
  }
  start_detached([channel = std::move(channel), fd = std::move(read_end)] {
    std::array<char, 64> bytes;
    for (;;) {
      const ssize_t n = ::read(fd.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) channel->send(true);
    }
  });
  return {};
}

// The child gets a process group of its own, so that a Ctrl-C at the
// terminal reaches this session alone, which then stops the child itself: an
// end of the child before the session stops is always news.
bool own_group_dying_with_parent(pid_t parent) {
  return ::setpgid(0, 0) == 0 && paths::die_with_parent(parent);
}

// Says once that the child ended before the session stopped it: the other
// commands cannot reach it any more, and only a new session starts one.
void watch_runtime(pid_t pid, std::shared_ptr<const std::atomic<bool>> stop) {
  start_detached([pid, stop = std::move(stop)] {
    const auto ended = paths::wait_ended(pid);
    if (!ended || stop->load()) return;
    print_block(stderr, fmt::format(kRuntimeStopped, ended->text()));
  });
}

// Opens and closes one connection, so that an accept loop waiting for one
// looks at its stop flag.
void knock(std::uint16_t port) {
  paths::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.open()) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Splits the child's output into lines and hands each JSON line on; ends at
// the end of the output, a read error or a line that is not UTF-8.
void read_child_output(paths::UniqueFd output, std::shared_ptr<Channel<json>> ready) {
  std::string pending;
  std::vector<char> buffer(kReadBuffer);
  bool announced = false;
  for (;;) {
    const ssize_t n = ::read(output.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (!nrx_base::utf8::is_valid(line)) {
        ready->close();
        return;
      }
      json value = json::parse(line, nullptr, false);
      if (value.is_discarded()) continue;
      if (string_member(value, "type") == "ready") {
        // Only the first ready line is awaited; a later one is dropped.
        if (!announced) ready->send(std::move(value));
        announced = true;
      } else {
        print_engine_event(value);
      }
    }
    pending.erase(0, start);
  }
  ready->close();
}

std::uint64_t unsigned_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The session's state holds effect inputs and results, which may be secrets:
// its directory is the user's alone, and so are the database files already
// there (new ones are made so by norvane-local).
CliResult<> make_private_state(const fs::path& db) {
  const fs::path dir = db.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(CliError::plain(ec.message()));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = db.string() + suffix;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (ec) return std::unexpected(CliError::plain(ec.message()));
  }
  return {};
}

}  // namespace

RuntimeReady read_ready(const json& line) {
  RuntimeReady ready;
  if (!line.is_object()) return ready;
  ready.control_token = string_member(line, "controlToken");
  ready.restored = unsigned_member(line, "restored");
  ready.port = static_cast<std::uint16_t>(unsigned_member(line, "port"));
  ready.control_port = static_cast<std::uint16_t>(unsigned_member(line, "controlPort"));
  return ready;
}

CliResult<RuntimeReady> wait_ready(paths::UniqueFd output) {
  auto ready = std::make_shared<Channel<json>>();
  start_detached([output = std::move(output), ready]() mutable {
    read_child_output(std::move(output), std::move(ready));
  });
  auto received = ready->receive_for(kReadyWait);
  if (auto* line = std::get_if<json>(&received)) return read_ready(*line);
  return std::unexpected(CliError::plain(std::string(kNotReady)));
}

json registration(std::span<const model::Program> programs) {
  json list = json::array();
  for (const model::Program& program : programs) {
    list.push_back({
        {"id", program.id},
        {"artifactJson", program.artifact_json},
        {"artifactHash", program.artifact_hash},
        {"language", program.language},
        {"frontendId", program.frontend_id},
        {"frontendVersion", program.frontend_version},
        {"languageSemanticsVersion", program.language_semantics_version},
        {"engineFormatVersion", kEngineFormatVersion},
    });
  }
  return {{"programs", std::move(list)}};
}

CliResult<> push_programs(std::uint16_t control_port, const std::string& control_token,
                          std::span<const model::Program> programs) {
  const json body = registration(programs);
  const http::Endpoint control{fmt::format("http://127.0.0.1:{}", control_port), control_token};
  auto answer = http::request(control, "POST", "/programs", &body);
  if (!answer) {
    return std::unexpected(CliError::plain(
        fmt::format(kRegistrationFailed, answer.error().status, answer.error().display())));
  }
  return {};
}

std::string program_ids(std::span<const model::Program> programs) {
  std::string ids;
  for (const model::Program& program : programs) {
    if (!ids.empty()) ids += ", ";
    ids += program.id;
  }
  return ids;
}

std::string ready_summary(std::span<const model::Program> programs, const std::string& host,
                          std::uint16_t port, std::uint64_t restored) {
  std::string text = fmt::format(kSummaryHead, program_ids(programs), host, port);
  if (restored != 0) {
    text += fmt::format(kSummaryRestored, restored, restored == 1 ? "" : "s");
  }
  return text + std::string(kSummaryTail);
}

void print_ready(std::span<const model::Program> programs, const std::string& host,
                 std::uint16_t port, std::uint64_t restored) {
  print_block(stdout, ready_summary(programs, host, port, restored));
}

void terminate(paths::Child& child) {
  // A child already waited for has no process id left; kill(-1) would
  // signal every process this user may signal.
  if (child.pid() <= 0) return;
  const auto ended = child.try_wait();
  if (ended && *ended) return;
  ::kill(child.pid(), SIGTERM);
  (void)child.wait();
}

CliResult<> dev(const std::optional<std::string>& host, std::optional<std::uint16_t> port) {
  return dev(host, port,
             [](const paths::Tools& tools) { return std::make_shared<Registry>(tools); });
}

CliResult<> dev(const std::optional<std::string>& given_host,
                std::optional<std::uint16_t> given_port, const RegistryFactory& make_registry) {
  std::error_code ec;
  const fs::path dir = fs::current_path(ec);
  if (ec) return std::unexpected(CliError::plain(ec.message()));
  const auto config = norvane_cli::config::load_config(dir);
  if (!config) return std::unexpected(config.error());
  const std::string host = given_host.value_or(std::string(kDefaultHost));
  const std::uint16_t port = given_port.value_or(kDefaultPort);
  const auto tools = paths::tools();
  if (!tools) return std::unexpected(CliError::plain(tools.error()));
  const std::shared_ptr<Registry> registry = make_registry(*tools);
  const norvane_adapters::ShutdownOnExit stop_adapters(*registry);

  auto discovered = norvane_adapters::compile::discover(config->root, config->programs, *registry);
  if (!discovered) return std::unexpected(discovered.error());
  const std::string secret = paths::random_token();
  auto programs = std::make_shared<ProgramList>();
  programs->programs = std::move(*discovered);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  // The effect server comes first, so the child's effect URL answers from
  // its first request on.
  const auto effect_port = serve_effects(programs, secret, registry, stop);
  if (!effect_port) return std::unexpected(effect_port.error());

  const fs::path db = config->root / ".norvane" / "state.db";
  if (auto made = make_private_state(db); !made) return std::unexpected(made.error());

  const std::vector<std::string> args = {
      "--db",
      db.string(),
      "--host",
      host,
      "--port",
      std::to_string(port),
      "--effect-url",
      fmt::format(kEffectUrl, *effect_port),
  };
  // The secret goes in the child's environment alone: a command line is
  // shown to every local user, and this process's own environment is
  // inherited by the compilers and effect runners it starts.
  const std::vector<std::string> env = {fmt::format(kEffectSecretEntry, secret)};
  // Started from this, the main thread, whose end is the process's end: the
  // child is sent SIGTERM however `norvane` dies.
  auto child = paths::spawn(
      tools->local_runtime.string(), args,
      {.streams = {paths::Stream::null, paths::Stream::pipe, paths::Stream::inherit},
       .extra_env = env,
       .before_exec = own_group_dying_with_parent});
  if (!child) return std::unexpected(CliError::plain(child.error().message()));
  TerminateOnExit terminate_child(child->process);

  const auto ready = wait_ready(std::move(child->output));
  if (!ready) return std::unexpected(ready.error());
  {
    std::lock_guard lock(programs->lock);
    if (auto pushed = push_programs(ready->control_port, ready->control_token, programs->programs);
        !pushed) {
      return std::unexpected(pushed.error());
    }
  }
  if (ready->port != port) print_block(stdout, fmt::format(kPortMoved, port, ready->port));

  auto channel = std::make_shared<LoopChannel>();
  if (auto installed = install_stop_signals(channel); !installed) {
    return std::unexpected(installed.error());
  }
  auto watcher = FileWatcher::start([channel] { channel->send(false); });
  if (!watcher) return std::unexpected(CliError::plain(watcher.error().message()));
  {
    std::lock_guard lock(programs->lock);
    watch_files(**watcher, *config, programs->programs, *registry);
    print_ready(programs->programs, host, ready->port, ready->restored);
  }

  watch_runtime(child->process.pid(), stop);
  session_loop(*channel, *config, *registry, *programs, **watcher, ready->control_port,
               ready->control_token);

  watcher->reset();
  // Before the child is stopped: its end is no news from here on.
  stop->store(true);
  knock(*effect_port);
  registry->shutdown();
  terminate(child->process);
  print_block(stdout, kStopped);
  return {};
}

}  // namespace norvane_session::dev
