// Test fixtures: temporary directories, the real program as a child process,
// raw HTTP over TCP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/state/json.hpp"
#include "runtime.hpp"

namespace norvane_local::testing {

using nrx_state::json::Json;

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A runtime on a fresh database whose event lines go nowhere.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest();
  ~RuntimeTest() override;
  void SetUp() override { reopen(); }
  // Opens the runtime again on the same file, as a restart does.
  void reopen();

  TempDir dir_;
  int null_;
  std::unique_ptr<LocalRuntime> runtime_;
};

// The built norvane-local program.
std::string program_path();

struct Finished {
  int exit_code;  // -1 when killed or still running at the deadline
  std::string out;
  std::string err;
};

// Runs the program to its end (at most 10 seconds).
Finished run_program(const std::vector<std::string>& args);

// The program serving in the background until destroyed (SIGTERM, reaped).
class Service {
 public:
  // Starts it and reads the ready line; `ready()` is false when it exits first.
  explicit Service(const std::vector<std::string>& args);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool ready() const { return ready_line_.has_value(); }
  const std::string& ready_line() const { return *ready_line_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  const std::string& token() const { return token_; }
  // What the program wrote on standard error when it failed to start.
  const std::string& error() const { return error_; }
  // Stops the service and waits for it to end.
  void stop();
  // Standard output after the ready line; complete once stopped.
  std::string output();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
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
