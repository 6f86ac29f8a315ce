#include "session/testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "cli/http.hpp"
#include "cli/paths.hpp"

namespace norvane_session::testing {
namespace {

namespace fs = std::filesystem;
namespace http = norvane_cli::http;

constexpr std::chrono::seconds kStartDeadline{60};

fs::path from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // Absolute, because the programs run in other working directories.
  return fs::absolute(value != nullptr ? value : ".");
}

// Reads one line, byte by byte, waiting at most until `deadline`.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

TempProject::TempProject(const std::optional<std::string>& name) {
  path_ = fs::temp_directory_path() / ("norvane-session-test-" + norvane_cli::paths::random_token());
  fs::create_directories(path_);
  if (name) {
    std::ofstream(path_ / "norvane.toml")
        << "[project]\nname = \"" << *name << "\"\nprograms = [\"src/*.ts\"]\n";
  }
}

TempProject::~TempProject() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> norvane_command(const fs::path& dir, const Vars& vars,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  for (const char* name : {"NORVANE_TOKEN", "NORVANE_RUNTIME_URL", "NORVANE_API_BASE_URL"}) {
    argv.insert(argv.end(), {"-u", name});
  }
  argv.insert(argv.end(), {"-C", dir.string()});
  for (const auto& [name, value] : vars) argv.push_back(name + "=" + value);
  argv.push_back((from_env("NORVANE_BUILD_DIR") / "bin" / "norvane").string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Ran run_norvane(const fs::path& dir, const Vars& vars, const std::vector<std::string>& args,
                const std::string& input) {
  const auto output =
      norvane_cli::paths::command_output("env", norvane_command(dir, vars, args), input);
  if (!output) {
    ADD_FAILURE() << "cannot run norvane: " << output.error().message();
    return {};
  }
  return Ran{output->status.code().value_or(-1), output->standard_output,
             output->standard_error};
}

FakeCloud::FakeCloud() {
  const std::string script = (from_env("NORVANE_SOURCE_DIR") / "session" / "fake_cloud.py").string();
  const std::string token = std::string("FAKE_CLOUD_TOKEN=") + kToken;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {"env", token.c_str(), "python3", script.c_str(), nullptr};
    ::execvp("env", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  const auto line = read_line(out[0], std::chrono::steady_clock::now() + kStartDeadline);
  ::close(out[0]);
  if (!line) {
    ADD_FAILURE() << "the fake cloud did not start";
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

FakeCloud::~FakeCloud() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json FakeCloud::control(const std::string& method, const std::string& path,
                                  const nlohmann::json* body) {
  auto reply = http::request(http::Endpoint{url()}, method, path, body);
  if (!reply) {
    ADD_FAILURE() << method << " " << path << ": " << reply.error().message;
    return nullptr;
  }
  return std::move(*reply);
}

void FakeCloud::seed(const nlohmann::json& state) { control("POST", "/_fake/seed", &state); }

void FakeCloud::answer(const std::string& method, const std::string& path, int status,
                       const std::string& body, std::optional<int> times, int skip) {
  nlohmann::json rule = {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
  if (times) rule["times"] = *times;
  if (skip > 0) rule["skip"] = skip;
  control("POST", "/_fake/answer", &rule);
}

nlohmann::json FakeCloud::requests() { return control("GET", "/_fake/log", nullptr)["requests"]; }

std::string describe_request(const nlohmann::json& request) {
  std::string out = request["method"].get<std::string>() + " " + request["path"].get<std::string>();
  for (const auto& header : request["headers"]) {
    const std::string name = header[0];
    if (name == "Authorization" || name == "X-Norvane-Project-Id" || name == "Content-Type") {
      out += "\n" + name + ": " + header[1].get<std::string>();
    }
  }
  const std::string body = request["body"];
  if (!body.empty()) out += "\n" + body;
  return out;
}

}  // namespace norvane_session::testing
