// Running child programs: one spawner, the child it starts, and running a
// program to its end with its outputs collected.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "system/fd.hpp"

namespace norvane_system::paths {

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  std::optional<int> code() const;    // when it exited
  std::optional<int> signal() const;  // when a signal ended it
  // "exit status 1", "killed by SIGKILL".
  std::string text() const;
};

struct CommandOutput {
  ExitStatus status;
  std::string standard_output;
  std::string standard_error;
};

// A started child process. Its owner waits for it; one dropped without a
// wait is killed and reaped first, so dropping it never blocks for long and
// no child outlives its owner.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Waits for this child only, never for any other.
  std::expected<ExitStatus, std::error_code> wait();
  // How it ended when it already has, without waiting; none while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Its process id; not positive once it was waited for.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Blocks until the child `pid` has ended and says how, leaving it for its
// owner to reap: a watcher beside the owner, who may reap it at any time (the
// watcher then gets an error).
std::expected<ExitStatus, std::error_code> wait_ended(pid_t pid);

// A started child and this process's ends of its piped standard streams; the
// pipes stay open for as long as their owner keeps them. The end of a stream
// that is not piped stays closed.
struct PipedChild {
  Child process;
  UniqueFd input;   // write end of its standard input
  UniqueFd output;  // read end of its standard output
  UniqueFd error;   // read end of its standard error
};

// How the spawner sets up one standard stream of the child.
enum class Stream { null, pipe, inherit };

struct StreamSetup {
  Stream input = Stream::pipe;
  Stream output = Stream::pipe;
  Stream error = Stream::pipe;
};

// Runs in the child between fork and exec, so it may only make
// async-signal-safe calls. `parent` is the id of the process that forked.
// Returning false ends the child before exec, and the start fails.
using BeforeExec = bool (*)(pid_t parent);

// A BeforeExec: the kernel sends the child SIGTERM when the thread that
// started it ends (for the main thread, when the process does, however it
// dies). Refuses to go on when the parent is already gone.
bool die_with_parent(pid_t parent);

struct SpawnOptions {
  StreamSetup streams = {};
  // Added to the inherited environment, "NAME=value" each, replacing an
  // inherited variable of the same name.
  std::span<const std::string> extra_env = {};
  BeforeExec before_exec = nullptr;
  // When not 0, the child's open-file limit, soft and hard.
  rlim_t open_files = 0;
};

// The file exec would run for `program`: itself when it names a path, else
// the first executable regular file of that name on `search` (PATH when
// none). Searched before fork, because the search allocates.
std::expected<std::string, std::error_code> find_program(
    const std::string& program, std::optional<std::string_view> search = std::nullopt);

// Starts `program` (searched on PATH when it is a bare name) in the current
// directory, with its streams set up as asked. Every end of its pipes is
// close-on-exec in this process, so a child started later never inherits one
// and an end of stream still comes. The child starts with SIGPIPE at its
// default and no signal blocked, whatever this process and thread have set.
// A failed exec is reported as its error.
std::expected<PipedChild, std::error_code> spawn(const std::string& program,
                                                 std::span<const std::string> args,
                                                 const SpawnOptions& options = {});

// Runs `program` with all three streams piped, feeds it `input`, and collects
// both outputs until it exits. A non-zero exit is not an error here. Expects
// SIGPIPE to be ignored in this process (main does so). The environment is
// spawn's with `extra_env` added.
std::expected<CommandOutput, std::error_code> command_output(
    const std::string& program, std::span<const std::string> args, std::string_view input,
    std::span<const std::string> extra_env = {});

}  // namespace norvane_system::paths
