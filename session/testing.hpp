// Test fixtures for the commands that talk to a runtime or the cloud: the
// built `norvane` run as a process, and the fake cloud beside these tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvane_session::testing {

// The token the fake cloud accepts.
inline constexpr const char* kToken = "tok_test";

// A fresh directory, removed with its contents on destruction; with a project
// name it holds a norvane.toml for that project.
class TempProject {
 public:
  explicit TempProject(const std::optional<std::string>& name = std::nullopt);
  ~TempProject();
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Ran {
  int code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

using Vars = std::vector<std::pair<std::string, std::string>>;

// The arguments of `env` (/usr/bin/env) that run the built `norvane` in
// `dir` with `vars` set and every NORVANE_ variable of this process's
// environment removed.
std::vector<std::string> norvane_command(const std::filesystem::path& dir, const Vars& vars,
                                         const std::vector<std::string>& args);

// Runs the built `norvane` in `dir` with `vars` set and every NORVANE_
// variable of this process's environment removed, feeding `input`.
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
  // Every call made so far: method, raw path, headers as [name, value] pairs
  // in the order received, body text.
  nlohmann::json requests();

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json* body);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// One logged request as "METHOD path" followed by the headers that this
// program chooses (Authorization, X-Norvane-Project-Id, Content-Type), one per
// line, and the body, if any, on the last line.
std::string describe_request(const nlohmann::json& request);

}  // namespace norvane_session::testing
