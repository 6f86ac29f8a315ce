// Test fixtures for the commands that talk to a runtime or the cloud: the
// built `norvane` run as a process, and the fake cloud beside these tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/adapter.hpp"
#include "adapters/registry.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/testing.hpp"

namespace norvane_session::testing {

// The token the fake cloud accepts.
inline constexpr const char* kToken = "tok_test";

// A fresh directory, removed with its contents on destruction; with a project
// name it holds a norvane.toml for that project.
class TempProject {
 public:
  explicit TempProject(const std::optional<std::string>& name = std::nullopt);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  norvane_system::paths::TempDir dir_{"session-test"};
};

struct Ran {
  int code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

using Vars = std::vector<std::pair<std::string, std::string>>;

// The arguments of `env` (/usr/bin/env) that run the built `norvane` in
// `dir` with `vars` set and the runtime, local-runtime, token and cloud
// variables of this process's environment removed.
std::vector<std::string> norvane_command(const std::filesystem::path& dir, const Vars& vars,
                                         const std::vector<std::string>& args);

// Runs the built `norvane` in `dir` as norvane_command does, feeding `input`.
Ran run_norvane(const std::filesystem::path& dir, const Vars& vars,
                const std::vector<std::string>& args, const std::string& input = "");

// The fake cloud as a child process, ended when destroyed. It accepts the
// token kToken.
class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string url() const;
  // Merges projects, an identity, programs, executions or secrets into the
  // fake's state (see fake_cloud.py).
  void seed(const nlohmann::json& state);
  // Answers the call `method` `path` with `status` and `body` from now on
  // (`times` calls when given), after serving `skip` of them as usual.
  void answer(const std::string& method, const std::string& path, int status,
              const std::string& body, std::optional<int> times = std::nullopt, int skip = 0);
  // Answers the call `method` `path` with `status` and a Location header of
  // `location` from now on.
  void redirect(const std::string& method, const std::string& path, int status,
                const std::string& location);
  // Every call made so far: method, raw path, headers as [name, value] pairs
  // in the order received, body text.
  nlohmann::json requests();

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json* body);

  std::optional<norvane_system::paths::Child> process_;
  std::uint16_t port_ = 0;
};

// A language for tests: a program file "*.stub" holds JSON with the
// program's "artifact" (the artifact object itself) and its "effects" (effect
// key to what the effect answers). An effect answering {"fail": text} fails
// with that text as its reason, {"echo": true} answers its input,
// {"unhandled": true} has no local handler, {"sleep_ms": n} answers null
// after that many milliseconds, and {"env": name} answers the value of that
// variable in the environment of a program the session starts (null when
// unset). A file that is not such an object fails to
// compile with "Compilation failed".
class StubAdapter final : public norvane_adapters::LanguageAdapter {
 public:
  std::string_view language_id() const override { return "stub"; }
  std::span<const std::string_view> aliases() const override;
  std::string_view semantics_version() const override { return "stub.v1"; }
  bool matches(std::string_view file) const override;
  norvane_adapters::CliResult<> available() override { return {}; }
  norvane_adapters::CliResult<std::string> version() override;
  std::string program_id(std::string_view stem, const std::filesystem::path&,
                         const std::filesystem::path&, std::string_view) const override {
    return std::string(stem);
  }
  norvane_adapters::CliResult<norvane_adapters::Compiled> compile(
      const norvane_adapters::CompileRequest& request) override;
  norvane_adapters::CliResult<std::optional<nlohmann::json>> run_effect(
      const norvane_adapters::model::Effect& effect, std::string_view key,
      const nlohmann::json& input) override;
  norvane_adapters::CliResult<std::optional<nlohmann::json>> effect_bundle(
      const norvane_adapters::model::Program&, const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::optional<std::vector<norvane_adapters::ScaffoldFile>> scaffold(std::string_view,
                                                                      bool) const override {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> watch_paths(
      const std::filesystem::path&,
      std::span<const norvane_adapters::model::Program>) const override {
    return {};
  }
  void shutdown() override {}

  // The most effects that ever ran at once.
  int most_at_once() const { return most_at_once_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> most_at_once_{0};
};

// A registry of the stub language alone.
std::shared_ptr<norvane_adapters::Registry> stub_registry();

// The source of a stub program: an artifact of the repository and the
// answers of its effects.
std::string stub_program(const std::string& artifact, const nlohmann::json& effects);

// A program run in the background in `dir`, with the environment of
// norvane_command and `vars`, its outputs collected; killed and reaped when
// destroyed.
class Background {
 public:
  Background(const std::filesystem::path& dir, const Vars& vars, const std::string& program,
             const std::vector<std::string>& args);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits at most five minutes until standard output (else error) holds `text`
  // `count` times.
  bool wait_out(const std::string& text, std::size_t count = 1) const;
  bool wait_err(const std::string& text, std::size_t count = 1) const;
  void signal(int number) const;
  // Waits at most five minutes for the end and for the last of both outputs;
  // the exit code, -1 after a signal or when it did not end.
  int wait();

 private:
  bool wait_for(const std::string Background::*stream, const std::string& text,
                std::size_t count) const;

  pid_t pid_ = -1;
  std::optional<norvane_system::paths::PipedChild> child_;
  mutable std::mutex mutex_;  // guards the two outputs and the count of ended ones
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int ended_streams_ = 0;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The path of a program of this build, in build/bin.
std::string built(const std::string& name);

// The port of the "Runtime" line of a development session's summary; 0 when
// there is none.
std::uint16_t served_port(const std::string& out);

// The execution id on the first line of a record that `norvane start`
// printed; empty when the text is not such a record.
std::string execution_id(const std::string& record);

using norvane_system::testing::connect_local;
using norvane_system::testing::free_port;

// The child processes of `pid`.
std::vector<pid_t> children_of(pid_t pid);

using norvane_system::testing::running;

// One logged request as "METHOD path" followed by the headers that this
// program chooses (Authorization, X-Norvane-Project-Id, Content-Type), one per
// line, and the body, if any, on the last line.
std::string describe_request(const nlohmann::json& request);

}  // namespace norvane_session::testing
