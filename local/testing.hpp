// Test fixtures: a runtime on a fresh database, the real program as a child
// process, raw HTTP over TCP.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/state/json.hpp"
#include "service_state.hpp"
#include "system/files.hpp"
#include "system/process.hpp"

namespace norvane_local::testing {

using nrx_state::json::Json;

using norvane_system::paths::TempDir;

// A runtime on a fresh database whose event lines are kept in a file.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest();
  ~RuntimeTest() override;
  void SetUp() override { reopen(); }
  // Opens the runtime again on the same file, as a restart does, with the
  // effect endpoint `effect_`.
  void reopen();
  // The event lines written so far.
  std::vector<std::string> lines() const;
  std::string db() const { return dir_.file("s.db"); }
  // The executions as listed, newest first.
  Json::Array listed();
  // Runs statements of the test's own on the database, through a connection
  // of their own: rows no operation of the service writes.
  void sql(const std::string& statements);

  TempDir dir_;
  int out_;
  std::optional<EffectEndpoint> effect_;
  std::unique_ptr<LocalRuntime> runtime_;
};

// A program artifact of local/testdata, or of the repository when the name
// holds a "/".
std::string artifact(std::string_view name);

// A small effect server: it records every call and answers each from a table
// of reply bodies by effect key, {"value":"<key>:ok"} for keys without one.
// The calls of a held key wait until it is released.
class EffectServer {
 public:
  EffectServer();
  ~EffectServer();
  EffectServer(const EffectServer&) = delete;
  EffectServer& operator=(const EffectServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The callback URL, on the path /effects.
  std::string url() const;
  void reply(const std::string& key, std::string body);
  void hold(const std::string& key);
  void release(const std::string& key);

  struct Call {
    std::string request;  // the whole request as received
    std::string key;
    std::chrono::steady_clock::time_point at;  // when it was read

    // The request's JSON body; null when it is not JSON.
    Json body() const;
  };
  std::vector<Call> calls() const;
  // The keys of the calls in arrival order, joined by spaces.
  std::string keys() const;
  // Waits at most 60 seconds until `count` calls of `key` have arrived.
  bool wait_for(const std::string& key, std::size_t count) const;
  // The most calls of one key that were ever in progress at once.
  std::size_t most_at_once() const;

 private:
  void accept_loop();
  void serve(int fd);
  std::string answer(const std::string& key);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stop_ = false;
  std::size_t workers_ = 0;
  std::map<std::string, std::string> replies_;
  std::set<std::string> held_;
  std::map<std::string, std::size_t> in_progress_;
  std::size_t most_at_once_ = 0;
  std::vector<Call> calls_;
};

// The built norvane-local program.
std::string program_path();

struct Finished {
  int exit_code;  // -1 when killed or still running at the deadline
  std::string out;
  std::string err;
};

// Variables added to this process's environment for the program, "NAME=value"
// each.
using Environment = std::vector<std::string>;

// Runs the program to its end (at most 60 seconds).
Finished run_program(const std::vector<std::string>& args, const Environment& env = {});

// The program serving in the background until destroyed (SIGTERM, reaped).
class Service {
 public:
  // Starts it and reads the ready line; `ready()` is false when it exits first.
  // `open_files`, when not 0, is its open-file limit, which bounds the
  // connections it holds.
  explicit Service(const std::vector<std::string>& args, rlim_t open_files = 0,
                   const Environment& env = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool ready() const { return ready_line_.has_value(); }
  pid_t pid() const { return process_.pid(); }
  const std::string& ready_line() const { return *ready_line_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  const std::string& token() const { return token_; }
  // What the program wrote on standard error when it failed to start.
  const std::string& error() const { return error_; }
  // Stops the service and waits for it to end.
  void stop();
  // Ends it with SIGKILL, as a crash would.
  void kill();
  // Standard output after the ready line; complete once stopped.
  std::string output();

 private:
  void end(int signal);

  norvane_system::paths::Child process_{-1};
  norvane_system::paths::UniqueFd out_;
  std::thread drain_;  // keeps the pipe from filling up
  std::mutex output_mutex_;
  std::string output_;
  std::optional<std::string> ready_line_;
  std::string error_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string token_;
};

// Connects to 127.0.0.1:port; -1 on failure.
int connect_local(std::uint16_t port);

// Reads from the connection until the peer closes or fails, `count` bytes
// arrived or a minute passed.
std::string receive(int fd, std::size_t count = SIZE_MAX);

// Sends the parts one after the other with a pause between them, then reads
// the whole answer until the server closes.
std::string exchange(std::uint16_t port, const std::vector<std::string>& parts,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0));

struct Reply {
  int status = 0;
  std::string head;
  Json body;
};

// Splits a raw answer into its status, head and parsed body.
Reply parse_reply(const std::string& raw);

// One request with a JSON body (none when empty).
Reply request(std::uint16_t port, std::string_view method, std::string_view path,
              std::string_view body = "", std::vector<std::string> headers = {});

// The error body's "code" and "message" as "code: message".
std::string error_of(const Reply& reply);

}  // namespace norvane_local::testing
