#include "cli/paths.hpp"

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
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/random.hpp"
#include "cli/text.hpp"

extern char** environ;

namespace norvane_cli::paths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalRuntimeName = "norvane-local";
constexpr std::string_view kRustCompilerName = "nrx-rust-compile";
constexpr std::string_view kLocalBinVar = "NORVANE_LOCAL_BIN";
constexpr std::string_view kNodeHelperVar = "NORVANE_NODE_HELPER";
constexpr std::string_view kRustCompilerVar = "NORVANE_RUST_COMPILER_BIN";
constexpr std::string_view kLocalRuntimeMissing =
    "The local runtime is missing. Reinstall the CLI with `npm install -g norvane`.";
constexpr std::string_view kTempNameTemplate = "norvane-{}-{}";
constexpr std::string_view kDefaultTempDir = "/tmp";
constexpr std::size_t kTokenBytes = 24;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
constexpr const char* kNullDevice = "/dev/null";

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The parent of a path, none for a root or an empty path.
std::optional<fs::path> parent(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// Where a helper program may lie for an executable in `dir`: beside it, then
// in the packaged layout A/<program>/C/<program> for A/B/C/norvane.
std::optional<fs::path> find_beside(const std::optional<fs::path>& dir, std::string_view program) {
  if (!dir) return std::nullopt;
  if (fs::path candidate = *dir / program; is_file(candidate)) return candidate;
  const fs::path name = dir->filename();
  const auto up = parent(*dir);
  const auto grandparent = up ? parent(*up) : std::nullopt;
  if (name.empty() || name == ".." || !grandparent) return std::nullopt;
  if (fs::path candidate = *grandparent / program / name / program; is_file(candidate)) {
    return candidate;
  }
  return std::nullopt;
}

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

std::expected<pid_t, std::error_code> spawn(const std::string& program,
                                            std::span<const std::string> args,
                                            std::span<const std::string> extra_env, Pipe& in,
                                            Pipe& out, Pipe& err) {
  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env = child_environment(extra_env);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                env.data());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

// The file exec would run for `program`: itself when it names a path, else
// the first executable regular file of that name on PATH. Searched before
// fork, because the search allocates.
std::expected<std::string, std::error_code> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* search = std::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : kDefaultSearchPath;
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
// SIGPIPE too, as spawn_piped's children have it; then nothing is blocked.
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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

std::optional<fs::path> optional(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || !text::is_utf8(value) || !is_file(value)) return std::nullopt;
  return fs::path(value);
}

CliResult<Tools> tools_for(const fs::path& executable) {
  const std::optional<fs::path> dir = parent(executable);
  Tools tools;
  if (std::getenv(std::string(kLocalBinVar).c_str()) != nullptr) {
    // A set variable is the only place looked at, so a mistake in it is reported.
    auto named = optional(kLocalBinVar);
    if (!named) return std::unexpected(CliError::plain(std::string(kLocalRuntimeMissing)));
    tools.local_runtime = std::move(*named);
  } else if (auto found = find_beside(dir, kLocalRuntimeName)) {
    tools.local_runtime = std::move(*found);
  } else {
    return std::unexpected(CliError::plain(std::string(kLocalRuntimeMissing)));
  }
  tools.node_helper = optional(kNodeHelperVar);
  tools.rust_compiler = optional(kRustCompilerVar);
  if (!tools.rust_compiler) tools.rust_compiler = find_beside(dir, kRustCompilerName);
  return tools;
}

CliResult<Tools> tools() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return tools_for(ec ? fs::path() : executable);
}

std::string random_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (!nrx_base::random::fill(bytes)) {
    std::fputs("norvane: the system random source failed\n", stderr);
    std::abort();
  }
  std::string token;
  token.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    TempFile dropped(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

fs::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path(kDefaultTempDir);
}

std::expected<TempFile, std::error_code> temp_file(std::string_view name,
                                                   std::string_view contents) {
  const fs::path path = temp_dir() / fmt::format(kTempNameTemplate, random_token(), name);

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  // The directory is shared with other users: never follow or reuse an
  // existing entry, and keep the user's source private.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.open()) return std::unexpected(last_error());
  TempFile file(path);
  if (auto written = text::write_all(fd.get(), contents); !written) {
    return std::unexpected(written.error());
  }
  // The descriptor is gone after close, whatever it reported.
  if (::close(fd.release()) != 0) return std::unexpected(last_error());
  return file;
}

std::expected<PipedChild, std::error_code> spawn_piped(const std::string& program,
                                                       std::span<const std::string> args,
                                                       std::span<const std::string> extra_env) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in) return std::unexpected(in.error());
  if (!out) return std::unexpected(out.error());
  if (!err) return std::unexpected(err.error());

  const auto pid = spawn(program, args, extra_env, *in, *out, *err);
  if (!pid) return std::unexpected(pid.error());
  // The child's ends close here: only the child may hold them, or its
  // outputs would never reach end of file.
  return PipedChild{Child(*pid), std::move(in->write), std::move(out->read),
                    std::move(err->read)};
}

bool die_with_parent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
  // The parent may have died before the request took effect.
  return ::getppid() == parent;
}

std::expected<PipedChild, std::error_code> spawn_forked(const std::string& program,
                                                        std::span<const std::string> args,
                                                        StreamSetup streams,
                                                        BeforeExec before_exec,
                                                        std::span<const std::string> extra_env) {
  // Everything the child needs is made here: between fork and exec it may
  // not allocate, since another thread may have held the allocator's lock.
  const auto file = resolve_program(program);
  if (!file) return std::unexpected(file.error());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = child_environment(extra_env);

  PipedChild parent_side{Child(-1), {}, {}, {}};
  // What the child puts on 0, 1 and 2; closed ones are inherited.
  std::array<UniqueFd, 3> child_side;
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
  auto exec_status = make_pipe();
  if (!exec_status) return std::unexpected(exec_status.error());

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
    if (before_exec != nullptr && !before_exec(self)) fail_in_child(status_fd, ECANCELED);
    ::execve(file->c_str(), argv.data(), env.data());
    fail_in_child(status_fd, errno);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(std::error_code(fork_error, std::system_category()));
  parent_side.process = Child(pid);

  // The status pipe reaches end of file at a successful exec (close-on-exec);
  // before that, the child writes why it failed.
  exec_status->write.reset();
  int error = 0;
  ssize_t n = 0;
  while ((n = ::read(exec_status->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    (void)parent_side.process.wait();
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return parent_side;
}

std::expected<CommandOutput, std::error_code> command_output(
    const std::string& program, std::span<const std::string> args, std::string_view input,
    std::span<const std::string> extra_env) {
  auto child = spawn_piped(program, args, extra_env);
  if (!child) return std::unexpected(child.error());
  CommandOutput result;
  if (auto ok = exchange(*child, input, result); !ok) return std::unexpected(ok.error());
  auto status = child->process.wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace norvane_cli::paths
