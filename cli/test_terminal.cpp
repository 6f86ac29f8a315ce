/*
 * Runs a program on a pseudo-terminal so a test can drive it. The constructor opens the terminal
 * pair, sets the program's side, and spawns the program with that side as its standard streams;
 * with `input_only`, output and error go to pipes instead. `wait_for` and `finish` pull output
 * from the master side through `read_some` into one growing buffer, and `consumed_` marks how far
 * `wait_for` has matched. `send` types into that same master. `finish` reaps the program and
 * clears `pid_`, so the destructor only kills a program that was never finished.
 */
#include "cli/test_terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/text.hpp"

// Passed to `posix_spawn`, so the program inherits the test's environment.
extern char** environ;

namespace norvane_cli::test {
namespace {

constexpr auto kHangGuard = std::chrono::minutes(1);

}  // namespace

Terminal::Terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& dir, TerminalSetup setup) {
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  // The default line discipline (lines, signals) without output translation,
  // and without echo unless asked.
  termios mode{};
  ::tcgetattr(slave, &mode);
  if (!setup.echo) mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &mode);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (setup.input_only && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, slave, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, setup.input_only ? out[1] : slave, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, setup.input_only ? err[1] : slave, STDERR_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, slave);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // `posix_spawn` returns its error number instead of setting errno, hence `strerror(rc)` below.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  // The parent closes its copies of the write ends, so reading a pipe reaches end of file once the
  // program and its children have closed theirs.
  if (setup.input_only) {
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  if (rc != 0) {
    // With `pid_` at -1, `signal`, `finish` and the destructor leave the process alone.
    pid_ = -1;
    ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(rc);
  }
}

Terminal::~Terminal() {
  // SIGKILL cannot be caught, and the `waitpid` that follows reaps the child so no zombie is left
  // behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A descriptor still at -1 was never opened and is skipped.
  for (const int fd : {master_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Terminal::read_some(int timeout_ms) {
  if (master_ < 0) return false;
  pollfd fd{master_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, timeout_ms);
  // A signal interrupting poll means "try again"; any other poll failure ends the output.
  if (ready < 0) return errno == EINTR;
  // A timeout with nothing to read is not the end, so callers keep looping until their deadline.
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  // Linux answers EIO once every holder of the other side has closed it.
  if (n <= 0) return n < 0 && errno == EINTR;
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool Terminal::wait_for(std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (true) {
    // The search starts at `consumed_`, so earlier matches are not found twice: two prompts are
    // needed for two successful `wait_for("Value: ")` calls.
    const std::size_t at = output_.find(text, consumed_);
    if (at != std::string::npos) {
      // For example, "Value: " found at 0 sets `consumed_` to 7.
      consumed_ = at + text.size();
      return true;
    }
    // Polling in 100 ms slices checks the deadline at least that often.
    if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return false;
  }
}

void Terminal::send(std::string_view text) {
  // A short write leaves the rest in `text`, which the loop sends again; EINTR retries without
  // dropping anything.
  while (master_ >= 0 && !text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "writing to the terminal: " << std::strerror(errno);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Terminal::echo() const {
  // On Linux the master side reads the settings of the program's side.
  termios mode{};
  return master_ >= 0 && ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

bool Terminal::wait_for_echo(bool on) const {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  // The settings are polled every 5 ms, since no event reports a change of echo.
  while (echo() != on) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(5000);
  }
  return true;
}

void Terminal::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int Terminal::finish() {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  // Drains the terminal until the program closes its side or the minute passes.
  while (std::chrono::steady_clock::now() < deadline && read_some(100)) {
  }
  if (pid_ <= 0) return -1;
  // A program that still runs after the guard is killed rather than waited on.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
  if (out_ >= 0) standard_output_ = text::read_to_end(out_).value_or("");
  if (err_ >= 0) standard_error_ = text::read_to_end(err_).value_or("");
  int status = 0;
  // `waitpid` is retried when a signal interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Zero when the program exited by itself.
  ending_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace norvane_cli::test
