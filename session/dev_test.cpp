// The development session as a process (norvane-dev-stub: `norvane dev` with
// the tests' stub language), against the real norvane-local or a stand-in,
// with the real `norvane` commands run beside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "cli/text.hpp"
#include "session/testing.hpp"

namespace norvane_session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Background;
using testing::Ran;

constexpr const char* kSummaryTail =
    "\n  Start a program with `norvane start <program>` while this process is running.\n"
    "  Stop it and run `norvane dev` again to resume waiting executions.\n";
constexpr const char* kProgram = "session/testdata/program.artifact.json";

std::string summary(std::uint16_t port, const std::string& restored = "") {
  return "\n✔ Local runtime ready\n\n  Programs  program\n  Runtime   http://127.0.0.1:" +
         std::to_string(port) + "\n" + restored + kSummaryTail;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++found;
  }
  return found;
}

bool gone_within_a_minute(pid_t pid) {
  for (int i = 0; i < 6000 && testing::running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !testing::running(pid);
}

std::string command_line(pid_t pid) {
  std::string text =
      norvane_cli::text::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// A project of one stub program, src/program.stub.
class DevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "norvane.toml")
        << "[project]\nname = \"devtest\"\nprograms = [\"src/*.stub\"]\n";
    fs::create_directories(dir_.path() / "src");
    write_program("hello");
  }

  fs::path program_file() const { return dir_.path() / "src" / "program.stub"; }

  void write_program(const std::string& greeting) { write_program_effect(greeting); }
  // The program whose effect greet answers as the stub language's `answer` says.
  void write_program_effect(const json& answer) {
    std::ofstream(program_file()) << testing::stub_program(kProgram, {{"greet", answer}});
  }

  // Saves the way many editors do: a new file renamed over the old one.
  void save_by_rename(const std::string& text) {
    const fs::path temporary = dir_.path() / "src" / ".program.stub.swp";
    std::ofstream(temporary) << text;
    fs::rename(temporary, program_file());
  }

  std::unique_ptr<Background> start_dev(std::uint16_t port, const testing::Vars& vars = {}) {
    return std::make_unique<Background>(dir_.path(), vars, testing::built("norvane-dev-stub"),
                                        std::vector<std::string>{"--port", std::to_string(port)});
  }

  Ran norvane(std::uint16_t port, const std::vector<std::string>& args) {
    return testing::run_norvane(
        dir_.path(), {{"NORVANE_RUNTIME_URL", "http://127.0.0.1:" + std::to_string(port)}}, args);
  }

  // Starts the program, sends it its event, and returns its result record.
  std::string round_trip(std::uint16_t port, const std::string& who) {
    const Ran started = norvane(port, {"start", "program"});
    EXPECT_EQ(started.code, 0) << started.err;
    const std::string id = testing::execution_id(started.out);
    const Ran sent = norvane(port, {"send", id, "greeted", "--payload", "\"" + who + "\""});
    EXPECT_EQ(sent.code, 0) << sent.err;
    return norvane(port, {"result", id}).out;
  }

  testing::TempProject dir_;
};

TEST_F(DevTest, Session) {
  const std::uint16_t requested = testing::free_port();
  auto dev = start_dev(requested);
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  // Another test may take the port first; the session then moves on.
  const std::uint16_t port = testing::served_port(dev->out());
  EXPECT_EQ(dev->out(),
            (port == requested ? ""
                               : "Port " + std::to_string(requested) + " was in use, using " +
                                     std::to_string(port) + " instead.\n") +
                summary(port));
  const std::vector<pid_t> children = testing::children_of(dev->pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t runtime = children[0];
  const std::string runtime_command = command_line(runtime);
  EXPECT_NE(
      runtime_command.find("norvane-local --db " + (dir_.path() / ".norvane/state.db").string() +
                           " --host 127.0.0.1 --port " + std::to_string(requested) +
                           " --effect-url http://127.0.0.1:"),
      std::string::npos)
      << runtime_command;

  // start: the effect runs in the session, the execution waits for its event.
  const Ran started = norvane(port, {"start", "program"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("\n  Status   waiting\n"), std::string::npos) << started.out;
  const std::string id = testing::execution_id(started.out);
  const std::string lines = "▶ Started program " + id + "\n· program " + id +
                            " effect greet\n⏸ program " + id + " waiting on event greeted\n";
  ASSERT_TRUE(dev->wait_out(lines)) << dev->out();

  const Ran sent = norvane(port, {"send", id, "greeted", "--payload", "\"Vessa\""});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const Ran result = norvane(port, {"result", id});
  EXPECT_EQ(result.out,
            "\n  Status  completed\n  Result  {\"from\":\"Vessa\",\"greeting\":\"hello\"}\n");
  EXPECT_TRUE(dev->wait_out("▶ program " + id + " resumed\n✔ program " + id + " completed\n"))
      << dev->out();

  // Three saves in quick succession: one reload, after the last.
  const auto first_save = std::chrono::steady_clock::now();
  write_program("h");
  write_program("hi there");
  write_program("hi");
  const bool quick = std::chrono::steady_clock::now() - first_save < std::chrono::milliseconds(50);
  const std::string reloaded = "\nPrograms changed. Reloaded program.\n";
  ASSERT_TRUE(dev->wait_out(reloaded)) << dev->err();
  EXPECT_NE(round_trip(port, "Ada").find("{\"from\":\"Ada\",\"greeting\":\"hi\"}"),
            std::string::npos);
  if (quick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(occurrences(dev->out(), reloaded), 1u) << dev->out();
  }

  // A broken save: reported with its reason, and the programs registered
  // before keep answering.
  save_by_rename("not a program\n");
  const std::string failed =
      "\n✖ Reload failed\nCompilation failed\nThe program is not a stub program.\n";
  ASSERT_TRUE(dev->wait_err(failed)) << dev->err();
  EXPECT_NE(round_trip(port, "Bo").find("{\"from\":\"Bo\",\"greeting\":\"hi\"}"),
            std::string::npos);

  // The file that replaced the watched one is watched in turn.
  save_by_rename(testing::stub_program(kProgram, {{"greet", "hey"}}));
  ASSERT_TRUE(dev->wait_out(reloaded, 2)) << dev->out() << dev->err();
  EXPECT_NE(round_trip(port, "Cy").find("{\"from\":\"Cy\",\"greeting\":\"hey\"}"),
            std::string::npos);

  dev->signal(SIGINT);
  EXPECT_EQ(dev->wait(), 0);
  EXPECT_TRUE(dev->out().ends_with(" completed\n\nStopped\n")) << dev->out();
  // The runtime it stopped itself is no news.
  EXPECT_EQ(dev->err(), failed);
  EXPECT_FALSE(testing::running(runtime));
}

// A runtime that dies is reported once, with how it ended; the session goes
// on until it is stopped. The runtime has a process group of its own, so a
// Ctrl-C at the terminal reaches the session alone.
TEST_F(DevTest, RuntimeThatDies) {
  auto dev = start_dev(testing::free_port());
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  const std::vector<pid_t> children = testing::children_of(dev->pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(::getpgid(children[0]), children[0]);
  ::kill(children[0], SIGKILL);
  const std::string stopped =
      "✖ The local runtime stopped (killed by SIGKILL). Stop `norvane dev` with Ctrl-C and start "
      "it again.\n";
  ASSERT_TRUE(dev->wait_err(stopped)) << dev->err();
  dev->signal(SIGINT);
  EXPECT_EQ(dev->wait(), 0);
  EXPECT_EQ(dev->err(), stopped);
  EXPECT_TRUE(dev->out().ends_with(std::string(kSummaryTail) + "\nStopped\n")) << dev->out();
}

// What another local user sees of the child (its command line) holds no
// secret, nor does the child's environment once it has read the secret, nor
// the environment that programs the session starts inherit.
TEST_F(DevTest, EffectSecretOutOfSight) {
  write_program_effect({{"env", "NORVANE_EFFECT_SECRET"}});
  auto dev = start_dev(testing::free_port());
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  const std::uint16_t port = testing::served_port(dev->out());
  const std::vector<pid_t> children = testing::children_of(dev->pid());
  ASSERT_EQ(children.size(), 1u);
  const std::string command = command_line(children[0]);
  EXPECT_TRUE(std::regex_match(
      command, std::regex(".*/norvane-local --db [^ ]+/\\.norvane/state\\.db --host 127\\.0\\.0\\.1 "
                          "--port [0-9]+ --effect-url http://127\\.0\\.0\\.1:[0-9]+/effects ")))
      << command;
  // Once read, the value is wiped from the environment the child started with.
  const std::string environment =
      norvane_cli::text::read_file("/proc/" + std::to_string(children[0]) + "/environ")
          .value_or("");
  const std::string variable = "NORVANE_EFFECT_SECRET=";
  const std::size_t at = environment.find(variable);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(environment.substr(at + variable.size(), 48), std::string(48, '\0'));

  // The effect still reaches the session, which has no secret in its
  // environment to hand on.
  EXPECT_NE(round_trip(port, "Ada").find(R"({"from":"Ada","greeting":null})"), std::string::npos)
      << dev->out() << dev->err();
}

// Connections that hold the effect server's port open without ever sending a
// whole request delay the runtime's callbacks by well under a second (with
// 64 slots held by them, a callback used to wait half a minute).
TEST_F(DevTest, IdleConnectionsDoNotDelayEffects) {
  auto dev = start_dev(testing::free_port());
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  const std::uint16_t port = testing::served_port(dev->out());
  const std::vector<pid_t> children = testing::children_of(dev->pid());
  ASSERT_EQ(children.size(), 1u);
  std::smatch url;
  const std::string command = command_line(children[0]);
  ASSERT_TRUE(std::regex_search(command, url, std::regex("http://127\\.0\\.0\\.1:(\\d+)/effects")))
      << command;
  const auto effect_port = static_cast<std::uint16_t>(std::stoi(url[1]));

  // A start runs one effect callback; timed alone first, as the measure of
  // everything else it does.
  const auto timed_start = [&] {
    const auto before = std::chrono::steady_clock::now();
    const Ran started = norvane(port, {"start", "program"});
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_NE(started.out.find("\n  Status   waiting\n"), std::string::npos) << started.out;
    return took;
  };
  const auto alone = timed_start();
  std::vector<norvane_system::paths::UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(testing::connect_local(effect_port));
    ASSERT_TRUE(idle.back().open());
    ASSERT_EQ(::send(idle.back().get(), "P", 1, MSG_NOSIGNAL), 1);
  }
  EXPECT_LT(timed_start(), alone + std::chrono::seconds(1));
}

// The session's state holds effect results: its directory and database files
// are the user's alone, whether the session makes them or finds them open.
TEST_F(DevTest, StateIsPrivate) {
  namespace fs = std::filesystem;
  const fs::path state = dir_.path() / ".norvane";
  const auto mode = [](const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
  };
  for (const bool found_open : {false, true}) {
    SCOPED_TRACE(found_open ? "found open" : "made new");
    if (found_open) {
      fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
      fs::permissions(state / "state.db", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    }
    auto dev = start_dev(testing::free_port());
    ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
    EXPECT_EQ(norvane(testing::served_port(dev->out()), {"start", "program"}).code, 0);
    EXPECT_EQ(mode(state), fs::perms::owner_all);
    for (const char* file : {"state.db", "state.db-wal", "state.db-shm"}) {
      EXPECT_EQ(mode(state / file), fs::perms::owner_read | fs::perms::owner_write) << file;
    }
    dev->signal(SIGINT);
    EXPECT_EQ(dev->wait(), 0);
  }
}

// Stopped while an execution is in the middle of a long run (50 sleeps, an
// effect, 50 more sleeps, then an event), the next session drives it on by
// itself.
TEST_F(DevTest, AnExecutionStoppedMidRunGoesOnInTheNextSession) {
  const std::string sleeps = "local/testdata/sleeps_around_effect.json";
  std::ofstream(program_file()) << testing::stub_program(sleeps, {{"mid", {{"sleep_ms", 600000}}}});
  auto dev = start_dev(testing::free_port());
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  auto started = std::async(std::launch::async, [&, port = testing::served_port(dev->out())] {
    return norvane(port, {"start", "program", "--input", "50"});
  });
  const std::string opening = "▶ Started program ";
  ASSERT_TRUE(dev->wait_out(opening)) << dev->out();
  std::string out = dev->out();
  const std::size_t at = out.find(opening) + opening.size();
  const std::string id = out.substr(at, out.find('\n', at) - at);
  // Held at its effect, half way.
  ASSERT_TRUE(dev->wait_out("· program " + id + " effect mid\n")) << dev->out();
  dev->signal(SIGINT);
  EXPECT_EQ(dev->wait(), 0);
  EXPECT_NE(started.get().code, 0);

  std::ofstream(program_file()) << testing::stub_program(sleeps, {{"mid", "done"}});
  dev = start_dev(testing::free_port());
  ASSERT_TRUE(dev->wait_out("⏸ program " + id + " waiting on event go\n")) << dev->out() << dev->err();
  // In this order, though the summary may come between them.
  out = dev->out();
  const std::size_t resumed = out.find("▶ program " + id + " resumed\n");
  const std::size_t effect = out.find("· program " + id + " effect mid\n");
  EXPECT_LT(resumed, effect) << out;
  EXPECT_LT(effect, out.find("⏸ program " + id + " waiting on event go\n")) << out;
  const std::uint16_t port = testing::served_port(dev->out());
  const Ran sent = norvane(port, {"send", id, "go"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(norvane(port, {"result", id}).out, "\n  Status  completed\n  Result  100\n");
}

// Killed without a chance to clean up, the session still takes its child along.
TEST_F(DevTest, KilledHard) {
  auto dev = start_dev(testing::free_port());
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  const std::vector<pid_t> children = testing::children_of(dev->pid());
  ASSERT_EQ(children.size(), 1u);
  dev->signal(SIGKILL);
  EXPECT_TRUE(gone_within_a_minute(children[0]));
}

TEST_F(DevTest, BusyPort) {
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(busy, reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  auto dev = start_dev(port);
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  const std::string out = dev->out();
  std::smatch moved;
  std::regex_search(out, moved, std::regex("^Port (\\d+) was in use, using (\\d+) instead\\.\n"));
  ASSERT_EQ(moved.size(), 3u) << dev->out();
  EXPECT_EQ(moved[1], std::to_string(port));
  const auto taken = static_cast<std::uint16_t>(std::stoi(moved[2]));
  EXPECT_NE(taken, port);
  EXPECT_EQ(out.substr(moved[0].length()), summary(taken));
  EXPECT_EQ(norvane(taken, {"programs"}).out, "\nProgram  Language\nprogram  stub\n");

  dev->signal(SIGTERM);
  EXPECT_EQ(dev->wait(), 0);
  EXPECT_TRUE(dev->out().ends_with("\nStopped\n"));
  ::close(busy);
}

// Stand-ins for norvane-local: what the child is given, how its ready line
// and its control port's answers are taken, and that no child is left.
class StandInTest : public DevTest {
 protected:
  std::unique_ptr<Background> start_stand_in(const std::string& mode,
                                             const std::vector<std::string>& args = {}) {
    const fs::path script =
        fs::path(std::getenv("NORVANE_SOURCE_DIR")) / "session" / "testdata" / "standin_runtime.py";
    return std::make_unique<Background>(
        dir_.path(),
        testing::Vars{{"NORVANE_LOCAL_BIN", fs::absolute(script).string()},
                      {"STANDIN_MODE", mode},
                      {"STANDIN_LOG", log_.string()}},
        testing::built("norvane-dev-stub"), args);
  }

  std::vector<json> logged() const {
    std::vector<json> entries;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }

  fs::path log_ = dir_.path() / "standin.log";
};

TEST_F(StandInTest, ExitsBeforeReady) {
  auto dev = start_stand_in("exit");
  EXPECT_EQ(dev->wait(), 1);
  EXPECT_EQ(dev->out(), "");
  EXPECT_EQ(dev->err(),
            "\n✖ Command failed\n\n  Reason  The local runtime did not become ready.\n");
}

TEST_F(StandInTest, RegistrationRejected) {
  auto dev = start_stand_in("reject");
  EXPECT_EQ(dev->wait(), 1);
  EXPECT_EQ(dev->out(), "");
  EXPECT_EQ(dev->err(),
            "\n✖ Command failed\n\n  Reason  Program registration failed (401). Control token was "
            "rejected.\n");
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(testing::running(entries[0]["pid"].get<pid_t>()));
  EXPECT_EQ(entries[1]["authorization"], "Bearer standin-token");
}

TEST_F(StandInTest, ChildCommandAndRegistration) {
  auto dev = start_stand_in("accept");
  ASSERT_TRUE(dev->wait_out(kSummaryTail)) << dev->err();
  // Defaults applied; the stray line is neither printed nor taken as ready.
  EXPECT_EQ(dev->out(), summary(3477, "  Restored  2 waiting executions\n"));
  dev->signal(SIGHUP);
  EXPECT_EQ(dev->wait(), 0);
  EXPECT_TRUE(dev->out().ends_with("\nStopped\n"));

  const auto entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  const json& started = entries[0];
  EXPECT_FALSE(testing::running(started["pid"].get<pid_t>()));
  EXPECT_EQ(started["stdin"], "/dev/null");
  const auto args = started["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 8u);
  const std::vector<std::string> fixed = {args[0], args[1], args[2], args[3], args[4], args[5]};
  EXPECT_EQ(fixed,
            (std::vector<std::string>{"--db", (dir_.path() / ".norvane" / "state.db").string(),
                                      "--host", "127.0.0.1", "--port", "3477"}));
  EXPECT_TRUE(fs::is_directory(dir_.path() / ".norvane"));
  EXPECT_EQ(args[6], "--effect-url");
  EXPECT_TRUE(std::regex_match(args[7], std::regex("http://127\\.0\\.0\\.1:\\d+/effects")))
      << args[7];
  // The secret travels in the child's environment, never on its command line.
  ASSERT_TRUE(started["effectSecret"].is_string()) << started;
  EXPECT_TRUE(std::regex_match(started["effectSecret"].get<std::string>(),
                               std::regex("[0-9a-f]{48}")))
      << started;

  const json& registered = entries[1];
  EXPECT_EQ(registered["path"], "/programs");
  EXPECT_EQ(registered["authorization"], "Bearer standin-token");
  const json body = json::parse(registered["body"].get<std::string>());
  ASSERT_EQ(body["programs"].size(), 1u);
  const json& program = body["programs"][0];
  EXPECT_EQ(program["id"], "program");
  EXPECT_EQ(program["language"], "stub");
  EXPECT_EQ(program["frontendId"], "stub");
  EXPECT_EQ(program["languageSemanticsVersion"], "stub.v1");
  EXPECT_EQ(program["artifactHash"], "stub-hash");
  EXPECT_EQ(program["engineFormatVersion"], 1);
  EXPECT_EQ(
      json::parse(program["artifactJson"].get<std::string>())["program"]["functions"][0]["name"],
      "program");
}

}  // namespace
}  // namespace norvane_session
