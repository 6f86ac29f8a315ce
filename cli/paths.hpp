// Locating the helper programs, running child programs, temporary files.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/error.hpp"

namespace norvane_cli::paths {

struct Tools {
  std::filesystem::path local_runtime;
  std::optional<std::filesystem::path> node_helper;
  std::optional<std::filesystem::path> rust_compiler;
};

// Locates the helper programs relative to the running executable.
CliResult<Tools> tools();
// The same lookup for an executable at `executable` (empty: nothing beside it).
CliResult<Tools> tools_for(const std::filesystem::path& executable);

// The variable's value, unchanged, when it names an existing regular file.
std::optional<std::filesystem::path> optional(std::string_view variable);

// 24 random bytes as 48 lower-case hexadecimal digits. A failing random
// source ends the program.
std::string random_token();

// A file created for one use and removed when its owner goes away.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The system temporary directory: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// Writes `contents` to a new file "norvane-{token}-{name}" in the system
// temporary directory, readable by this user only.
std::expected<TempFile, std::error_code> temp_file(std::string_view name,
                                                   std::string_view contents);

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  std::optional<int> code() const;    // when it exited
  std::optional<int> signal() const;  // when a signal ended it
};

struct CommandOutput {
  ExitStatus status;
  std::string standard_output;
  std::string standard_error;
};

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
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

// A started child with all three standard streams piped; the pipes stay open
// for as long as their owner keeps them.
struct PipedChild {
  Child process;
  UniqueFd input;   // write end of its standard input
  UniqueFd output;  // read end of its standard output
  UniqueFd error;   // read end of its standard error
};

// Starts `program` (searched on PATH when it is a bare name) in the current
// directory, with the inherited environment plus `extra_env` ("NAME=value"
// each, replacing an inherited variable of the same name). Every end of its
// pipes is close-on-exec in this process, so a child started later never
// inherits one and an end of stream still comes. The same signal state as
// command_output.
std::expected<PipedChild, std::error_code> spawn_piped(
    const std::string& program, std::span<const std::string> args,
    std::span<const std::string> extra_env = {});

// How spawn_forked sets up one standard stream of the child.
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

// Starts `program` like spawn_piped (the same environment with `extra_env`
// added, directory, signal state and close-on-exec pipe ends), but through
// fork and exec, so that each stream can be piped, the null device or this
// process's own, and `before_exec` can run in the child. Ends of streams that
// are not piped stay closed in the result. A failed exec is reported as its
// error.
std::expected<PipedChild, std::error_code> spawn_forked(
    const std::string& program, std::span<const std::string> args, StreamSetup streams,
    BeforeExec before_exec = nullptr, std::span<const std::string> extra_env = {});

// Runs `program` (searched on PATH when it is a bare name) with all three
// streams piped, feeds it `input`, and collects both outputs until it exits.
// A non-zero exit is not an error here. Expects SIGPIPE to be ignored in this
// process (main does so); the child starts with it at its default and with no
// signal blocked. The environment is spawn_piped's.
std::expected<CommandOutput, std::error_code> command_output(
    const std::string& program, std::span<const std::string> args, std::string_view input,
    std::span<const std::string> extra_env = {});

}  // namespace norvane_cli::paths
