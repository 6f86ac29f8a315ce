#include "system/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace norvane_system::paths {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
constexpr const char* kNullDevice = "/dev/null";
constexpr std::string_view kExitStatus = "exit status {}";
constexpr std::string_view kKilledBy = "killed by SIG{}";
constexpr std::string_view kKilledBySignal = "killed by signal {}";

std::error_code last_error() { return {errno, std::system_category()}; }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  // Close-on-exec, so that a child started concurrently by another thread
  // does not inherit this pipe and keep it open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The inherited environment with `extra` ("NAME=value" each) added; an added
// variable replaces an inherited one of the same name. Built afresh for each
// child instead of changing this process's environment, which other threads read.
std::vector<char*> child_environment(std::span<const std::string> extra) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    const bool replaced = std::ranges::any_of(
        extra, [&](const std::string& added) { return name_of(added) == name; });
    if (!replaced) env.push_back(*entry);
  }
  for (const std::string& added : extra) env.push_back(const_cast<char*>(added.c_str()));
  env.push_back(nullptr);
  return env;
}

}  // namespace

std::expected<std::string, std::error_code> find_program(const std::string& program,
                                                         std::optional<std::string_view> search) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = search ? *search : path != nullptr ? path : kDefaultSearchPath;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

namespace {

// A descriptor the child receives, moved above the standard three so that no
// dup2 onto 0, 1 or 2 can overwrite another one before it is used.
std::expected<UniqueFd, std::error_code> above_standard(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.open()) return std::unexpected(last_error());
  return moved;
}

// In the forked child, before exec: handlers of this process would run
// there with its state, so caught signals go back to their default, and
// SIGPIPE too; then nothing is blocked.
void reset_signals_in_child() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &current) != 0) {
      continue;
    }
    const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (caught || signal == SIGPIPE) ::sigaction(signal, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reports `error` to the parent through the exec status pipe and ends the child.
[[noreturn]] void fail_in_child(int status_fd, int error) {
  while (::write(status_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// What the child gets on 0, 1 and 2 (closed: inherited), and this process's
// ends of the piped ones in `parent_side`.
using ChildStreams = std::array<UniqueFd, 3>;

std::expected<ChildStreams, std::error_code> make_streams(StreamSetup streams,
                                                          PipedChild& parent_side) {
  ChildStreams child_side;
  const std::array<Stream, 3> setup = {streams.input, streams.output, streams.error};
  const std::array<UniqueFd*, 3> kept = {&parent_side.input, &parent_side.output,
                                         &parent_side.error};
  for (std::size_t i = 0; i < setup.size(); ++i) {
    UniqueFd given;
    if (setup[i] == Stream::null) {
      given = UniqueFd(::open(kNullDevice, O_RDWR | O_CLOEXEC));
      if (!given.open()) return std::unexpected(last_error());
    } else if (setup[i] == Stream::pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      const bool to_child = i == STDIN_FILENO;
      given = std::move(to_child ? pipe->read : pipe->write);
      *kept[i] = std::move(to_child ? pipe->write : pipe->read);
    }
    if (!given.open()) continue;
    auto placed = above_standard(std::move(given));
    if (!placed) return std::unexpected(placed.error());
    child_side[i] = std::move(*placed);
  }
  return child_side;
}

// The common case, without work of our own in the child: posix_spawn, which
// does not copy this process's address space.
std::expected<pid_t, std::error_code> start_spawned(const std::string& program, char* const* argv,
                                                    char* const* env,
                                                    const ChildStreams& child_side) {
  SpawnActions actions;
  for (int target = 0; target < 3; ++target) {
    const int fd = child_side[static_cast<std::size_t>(target)].get();
    if (fd >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), fd, target);
  }
  // This process ignores SIGPIPE; the child must see the default handling,
  // and no signal blocked by the calling thread.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigset_t mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &mask);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, env);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

// Work in the child before exec (a callback, a resource limit): fork, then exec.
std::expected<pid_t, std::error_code> start_forked(const std::string& program, char* const* argv,
                                                   char* const* env,
                                                   const ChildStreams& child_side,
                                                   const SpawnOptions& options) {
  // Everything the child needs is made here: between fork and exec it may
  // not allocate, since another thread may have held the allocator's lock.
  const auto file = find_program(program);
  if (!file) return std::unexpected(file.error());
  auto exec_status = make_pipe();
  if (!exec_status) return std::unexpected(exec_status.error());
  const rlimit files{options.open_files, options.open_files};

  // Signals stay blocked until the child has reset its handlers, so none of
  // this process's handlers runs in it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int status_fd = exec_status->write.get();
    reset_signals_in_child();
    for (int target = 0; target < 3; ++target) {
      const int fd = child_side[static_cast<std::size_t>(target)].get();
      if (fd >= 0 && ::dup2(fd, target) < 0) fail_in_child(status_fd, errno);
    }
    if (options.open_files != 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      fail_in_child(status_fd, errno);
    }
    if (options.before_exec != nullptr && !options.before_exec(self)) {
      fail_in_child(status_fd, ECANCELED);
    }
    ::execve(file->c_str(), argv, env);
    fail_in_child(status_fd, errno);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(std::error_code(fork_error, std::system_category()));

  // The status pipe reaches end of file at a successful exec (close-on-exec);
  // before that, the child writes why it failed.
  exec_status->write.reset();
  int error = 0;
  ssize_t n = 0;
  while ((n = ::read(exec_status->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    (void)Child(pid).wait();
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return pid;
}

// Feeds the child's input while draining both outputs, so that neither side
// can stall the other whatever order the child reads and writes in.
std::expected<void, std::error_code> exchange(PipedChild& streams, std::string_view input,
                                              CommandOutput& result) {
  if (input.empty()) streams.input.reset();
  if (streams.input.open() && ::fcntl(streams.input.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  std::size_t written = 0;
  std::vector<char> buffer(kReadChunk);
  const auto drain = [&](UniqueFd& fd, std::string& sink) -> std::expected<void, std::error_code> {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) sink.append(buffer.data(), static_cast<std::size_t>(n));
    if (n == 0) fd.reset();
    if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
    return {};
  };

  while (streams.input.open() || streams.output.open() || streams.error.open()) {
    std::array<pollfd, 3> fds = {{
        {streams.input.get(), POLLOUT, 0},
        {streams.output.get(), POLLIN, 0},
        {streams.error.get(), POLLIN, 0},
    }};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (fds[0].revents != 0) {
      const ssize_t n =
          ::write(streams.input.get(), input.data() + written, input.size() - written);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written == input.size()) streams.input.reset();
    }
    if (fds[1].revents != 0) {
      if (auto ok = drain(streams.output, result.standard_output); !ok) return ok;
    }
    if (fds[2].revents != 0) {
      if (auto ok = drain(streams.error, result.standard_error); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(raw)) return std::nullopt;
  return WEXITSTATUS(raw);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(raw)) return std::nullopt;
  return WTERMSIG(raw);
}

std::string ExitStatus::text() const {
  if (const auto number = signal()) {
    const char* name = ::sigabbrev_np(*number);
    return name != nullptr ? fmt::format(kKilledBy, name) : fmt::format(kKilledBySignal, *number);
  }
  return fmt::format(kExitStatus, code().value_or(raw));
}

std::expected<ExitStatus, std::error_code> wait_ended(pid_t pid) {
  // waitid of a pid that is not positive would take other children.
  if (pid <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (info.si_code == CLD_EXITED) return ExitStatus{W_EXITCODE(info.si_status, 0)};
  return ExitStatus{W_EXITCODE(0, info.si_status) | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0)};
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  // waitpid of -1 would take any child of the process.
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  pid_ = -1;
  return ExitStatus{status};
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (ended == 0) return std::nullopt;
  pid_ = -1;
  return ExitStatus{status};
}

bool die_with_parent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
  // The parent may have died before the request took effect.
  return ::getppid() == parent;
}

std::expected<PipedChild, std::error_code> spawn(const std::string& program,
                                                 std::span<const std::string> args,
                                                 const SpawnOptions& options) {
  PipedChild started{Child(-1), {}, {}, {}};
  // The child's ends close when this returns: only the child may hold them,
  // or its outputs would never reach end of file.
  auto child_side = make_streams(options.streams, started);
  if (!child_side) return std::unexpected(child_side.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = child_environment(options.extra_env);

  const bool work_in_child = options.before_exec != nullptr || options.open_files != 0;
  const auto pid = work_in_child
                       ? start_forked(program, argv.data(), env.data(), *child_side, options)
                       : start_spawned(program, argv.data(), env.data(), *child_side);
  if (!pid) return std::unexpected(pid.error());
  started.process = Child(*pid);
  return started;
}

std::expected<CommandOutput, std::error_code> command_output(
    const std::string& program, std::span<const std::string> args, std::string_view input,
    std::span<const std::string> extra_env) {
  auto child = spawn(program, args, {.extra_env = extra_env});
  if (!child) return std::unexpected(child.error());
  CommandOutput result;
  if (auto ok = exchange(*child, input, result); !ok) return std::unexpected(ok.error());
  auto status = child->process.wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace norvane_system::paths
