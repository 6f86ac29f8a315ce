/*
 * Helpers the session tests share for running real processes and standing in for services.
 * Commands run through `env`, which strips the test's NORVANE_ variables, moves into a project
 * directory and sets the given ones, while binaries and test data are found under
 * NORVANE_BUILD_DIR and NORVANE_SOURCE_DIR. FakeCloud starts a Python server, reads its port from
 * its first output line and programs its replies over HTTP. StubAdapter compiles a JSON source
 * whose effects answer with values fixed at compile time, and Background collects a long-running
 * child's output on two reader threads so a test can wait for text and then for the exit.
 */
#include "session/testing.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "adapters/discovery.hpp"
#include "cli/http.hpp"
#include "system/process.hpp"
#include "cli/text.hpp"

namespace norvane_session::testing {
namespace {

namespace fs = std::filesystem;
namespace http = norvane_cli::http;
namespace text = norvane_cli::text;

// Only a guard against a hang: a first Rust build on a loaded machine can
// take minutes before the session is ready.
constexpr std::chrono::seconds kStartDeadline{300};

// An unset variable stands for the test process's working directory.
fs::path from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // Absolute, because the programs run in other working directories.
  return fs::absolute(value != nullptr ? value : ".");
}

}  // namespace

TempProject::TempProject(const std::optional<std::string>& name) {
  if (name) {
    norvane_system::testing::write_text(
        path() / "norvane.toml",
        "[project]\nname = \"" + *name + "\"\nprograms = [\"src/*.ts\"]\n");
  }
}

// The arguments of `env` that run `program` in `dir` with `vars` set and the
// NORVANE_ variables of this process removed.
std::vector<std::string> env_command(const fs::path& dir, const Vars& vars,
                                     const std::string& program,
                                     const std::vector<std::string>& args) {
  // env applies every -u before the assignments, so vars may set a variable removed here: dir /p,
  // vars {NORVANE_RUNTIME_URL=u} and args {programs} give -u NORVANE_TOKEN … -u NORVANE_LOCAL_BIN
  // -C /p NORVANE_RUNTIME_URL=u <program> programs.
  std::vector<std::string> argv;
  for (const char* name : {"NORVANE_TOKEN", "NORVANE_RUNTIME_URL", "NORVANE_API_BASE_URL",
                           "NORVANE_LOCAL_BIN"}) {
    argv.insert(argv.end(), {"-u", name});
  }
  argv.insert(argv.end(), {"-C", dir.string()});
  for (const auto& [name, value] : vars) argv.push_back(name + "=" + value);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string built(const std::string& name) {
  return (from_env("NORVANE_BUILD_DIR") / "bin" / name).string();
}

std::vector<std::string> norvane_command(const fs::path& dir, const Vars& vars,
                                       const std::vector<std::string>& args) {
  return env_command(dir, vars, built("norvane"), args);
}

// Feeds input on standard input; an exit without a code, as on a signal, reports -1, and a failure
// to run records a test failure and returns an empty Ran.
Ran run_norvane(const fs::path& dir, const Vars& vars, const std::vector<std::string>& args,
                const std::string& input) {
  const auto output =
      norvane_system::paths::command_output("env", norvane_command(dir, vars, args), input);
  if (!output) {
    ADD_FAILURE() << "cannot run norvane: " << output.error().message();
    return {};
  }
  return Ran{output->status.code().value_or(-1), output->standard_output,
             output->standard_error};
}

// Standard input is closed off and standard output piped for the port line; if no line comes
// within kStartDeadline, a failure is recorded and port_ is not set.
FakeCloud::FakeCloud() {
  namespace paths = norvane_system::paths;
  const std::string args[] = {
      std::string("FAKE_CLOUD_TOKEN=") + kToken, "python3",
      (from_env("NORVANE_SOURCE_DIR") / "session" / "testdata" / "fake_cloud.py").string()};
  // Its standard error stays the test's, where a failing route shows.
  auto child = paths::spawn(
      "env", args, {.streams = {paths::Stream::null, paths::Stream::pipe, paths::Stream::inherit}});
  if (!child) {
    ADD_FAILURE() << "cannot start the fake cloud: " << child.error().message();
    return;
  }
  process_ = std::move(child->process);
  const auto line =
      paths::read_line(child->output.get(), std::chrono::steady_clock::now() + kStartDeadline);
  if (!line) {
    ADD_FAILURE() << "the fake cloud did not start";
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

// There is nothing to stop if the server never started; otherwise SIGTERM, then a wait to reap it.
FakeCloud::~FakeCloud() {
  if (!process_) return;
  ::kill(process_->pid(), SIGTERM);
  (void)process_->wait();
}

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json FakeCloud::control(const std::string& method, const std::string& path,
                                  const nlohmann::json* body) {
  auto reply = http::request(http::Endpoint{url()}, method, path, body);
  if (!reply) {
    ADD_FAILURE() << method << " " << path << ": " << reply.error().display();
    return nullptr;
  }
  return std::move(*reply);
}

void FakeCloud::seed(const nlohmann::json& state) { control("POST", "/_fake/seed", &state); }

// times and skip are sent only when given or positive, so a rule without them carries neither key.
void FakeCloud::answer(const std::string& method, const std::string& path, int status,
                       const std::string& body, std::optional<int> times, int skip) {
  nlohmann::json rule = {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
  if (times) rule["times"] = *times;
  if (skip > 0) rule["skip"] = skip;
  control("POST", "/_fake/answer", &rule);
}

void FakeCloud::redirect(const std::string& method, const std::string& path, int status,
                         const std::string& location) {
  const nlohmann::json rule = {{"method", method}, {"path", path},         {"status", status},
                               {"body", ""},       {"location", location}};
  control("POST", "/_fake/answer", &rule);
}

nlohmann::json FakeCloud::requests() { return control("GET", "/_fake/log", nullptr)["requests"]; }

namespace {

// The one name serves both as the adapter's alias and as the file extension it claims.
constexpr std::array<std::string_view, 1> kStubNames = {"stub"};

std::string artifact_text(const std::string& name) {
  return text::read_file(from_env("NORVANE_SOURCE_DIR") / name).value_or("");
}

}  // namespace

std::span<const std::string_view> StubAdapter::aliases() const { return kStubNames; }

bool StubAdapter::matches(std::string_view file) const {
  return norvane_adapters::adapter::matches_extension(file, kStubNames);
}

// The version rule knows only the three languages; an empty version passes it.
norvane_adapters::CliResult<std::string> StubAdapter::version() { return std::string(); }

// Parsing without exceptions turns bad JSON into a discarded value, which fails the object check
// like any other non-stub source. The artifact is dumped back to text with a fixed hash, and each
// entry of effects becomes an effect whose answer is stored now.
norvane_adapters::CliResult<norvane_adapters::Compiled> StubAdapter::compile(
    const norvane_adapters::CompileRequest& request) {
  const nlohmann::json source = nlohmann::json::parse(request.source, nullptr, false);
  if (!source.is_object() || !source.contains("artifact") || !source.contains("effects")) {
    return std::unexpected(norvane_adapters::compile::compile_failure(
        "Compilation failed", request.file, "The program is not a stub program."));
  }
  norvane_adapters::Compiled compiled{source["artifact"].dump(), "stub-hash",
                                      std::string(norvane_adapters::kRequiredCompilerVersion), {}};
  for (const auto& [key, answer] : source["effects"].items()) {
    compiled.effects.push_back({.key = key, .value = answer});
  }
  return compiled;
}

// Keys are tested in order, so an object with both fail and echo fails: fail gives an error with
// that message, echo returns the input, unhandled no value, env the variable a child prints (null
// when unset), sleep_ms null after sleeping; anything else is returned as is.
norvane_adapters::CliResult<std::optional<nlohmann::json>> StubAdapter::run_effect(
    const norvane_adapters::model::Effect& effect, std::string_view, const nlohmann::json& input) {
  const nlohmann::json answer = effect.value.value_or(nullptr);
  if (answer.is_object() && answer.contains("fail")) {
    return std::unexpected(norvane_adapters::CliError::plain(answer["fail"].get<std::string>()));
  }
  if (answer.is_object() && answer.contains("echo")) return input;
  if (answer.is_object() && answer.contains("unhandled")) return std::nullopt;
  if (answer.is_object() && answer.contains("env")) {
    // Through a child, as the real adapters run their compilers and effects.
    const std::vector<std::string> args = {answer["env"].get<std::string>()};
    const auto printed = norvane_system::paths::command_output("printenv", args, "");
    if (!printed || !printed->status.success()) return nlohmann::json(nullptr);
    std::string value = printed->standard_output;
    // printenv ends its output with a newline that is not part of the value.
    if (value.ends_with('\n')) value.pop_back();
    return nlohmann::json(value);
  }
  if (answer.is_object() && answer.contains("sleep_ms")) {
    // running_ counts effects sleeping at once; a failed compare_exchange_weak reloads most, so
    // the loop stops once another thread stored a count at least as large. With most 2 and now 3
    // it stores 3.
    const int now = ++running_;
    for (int most = most_at_once_.load();
         now > most && !most_at_once_.compare_exchange_weak(most, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(answer["sleep_ms"].get<int>()));
    --running_;
    return nlohmann::json(nullptr);
  }
  return answer;
}

std::shared_ptr<norvane_adapters::Registry> stub_registry() {
  std::vector<std::unique_ptr<norvane_adapters::LanguageAdapter>> adapters;
  adapters.push_back(std::make_unique<StubAdapter>());
  return std::make_shared<norvane_adapters::Registry>(std::move(adapters));
}

// Builds a source compile accepts: the artifact parsed from a file under the source directory,
// plus the given effect answers.
std::string stub_program(const std::string& artifact, const nlohmann::json& effects) {
  nlohmann::json source = {{"artifact", nlohmann::json::parse(artifact_text(artifact))},
                           {"effects", effects}};
  return source.dump(2) + "\n";
}

// Closing the input lets a program reading standard input see its end. child_ is set before the
// readers start because they read its pipes; each reader retries an interrupted read and counts
// its stream as ended on end of file or error.
Background::Background(const fs::path& dir, const Vars& vars, const std::string& program,
                       const std::vector<std::string>& args) {
  auto child = norvane_system::paths::spawn("env", env_command(dir, vars, program, args));
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
    return;
  }
  child->input.reset();
  pid_ = child->process.pid();
  child_ = std::move(*child);
  const auto collect = [this](int fd, std::string Background::*stream) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      changed_.notify_all();  // waiters look once the lock is released
      if (n <= 0) {
        ++ended_streams_;
        return;
      }
      (this->*stream).append(buffer, static_cast<std::size_t>(n));
    }
  };
  out_reader_ = std::thread(collect, child_->output.get(), &Background::out_);
  err_reader_ = std::thread(collect, child_->error.get(), &Background::err_);
}

// The program is killed and reaped before the joins, so the readers are not left waiting on it.
Background::~Background() {
  if (child_ && child_->process.pid() > 0) {
    ::kill(child_->process.pid(), SIGKILL);
    (void)child_->process.wait();
  }
  // The readers end once every holder of the pipes (children included) is gone.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::string Background::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Background::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// Counts occurrences that do not overlap: "ab" three times in "ababab", "aa" once in "aaa".
// Returns false if the count is not reached within kStartDeadline.
bool Background::wait_for(const std::string Background::*stream, const std::string& text,
                          std::size_t count) const {
  const auto occurrences = [&] {
    std::size_t found = 0;
    for (std::size_t at = (this->*stream).find(text); at != std::string::npos;
         at = (this->*stream).find(text, at + text.size())) {
      ++found;
    }
    return found;
  };
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kStartDeadline, [&] { return occurrences() >= count; });
}

bool Background::wait_out(const std::string& text, std::size_t count) const {
  return wait_for(&Background::out_, text, count);
}

bool Background::wait_err(const std::string& text, std::size_t count) const {
  return wait_for(&Background::err_, text, count);
}

// Uses the pid saved at start and does nothing when the program never started.
void Background::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

// Polls every 10 ms; -1 means no program, a failed poll, a timeout or an exit without a code.
int Background::wait() {
  if (!child_ || child_->process.pid() <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto ended = child_->process.try_wait();
    if (!ended) return -1;
    if (*ended) {
      // The exit can be seen before the readers have taken the last output
      // the program wrote; the outputs are whole only at their ends.
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, deadline, [&] { return ended_streams_ == 2; });
      return ended->value().code().value_or(-1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// "\n  ID       e 1\n  Program…" gives "e 1"; a record without that opening gives the empty
// string, and one with no later newline gives the rest of the text.
std::string execution_id(const std::string& record) {
  const std::string prefix = "\n  ID       ";
  if (!record.starts_with(prefix)) return {};
  return record.substr(prefix.size(), record.find('\n', prefix.size()) - prefix.size());
}

std::uint16_t served_port(const std::string& out) {
  const std::string label = "\n  Runtime   http://";
  const std::size_t line = out.find(label);
  if (line == std::string::npos) return 0;
  const std::size_t colon = out.find(':', line + label.size());
  return colon == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::atoi(out.c_str() + colon + 1));
}

// Reads the Linux proc list of the main thread's children; a file that cannot be read gives an
// empty list.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

// Keeps only three headers, in their logged order, and the body on its own line when not empty, so
// requests compare as plain text.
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
