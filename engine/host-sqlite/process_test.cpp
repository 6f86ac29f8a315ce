// A drive killed for real: a child process runs the kitchen-sink fixture and
// ends itself with SIGKILL at a chosen point; a new process resumes the same
// file to the clean run's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "engine/host-sqlite/test_support.hpp"

namespace nrx_host_sqlite {
namespace {

using ::testing::ElementsAre;
using namespace test;

struct Exit {
  std::string output;
  int status = 0;  // as waitpid reports it
};

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs the driver without a shell, so that its own death by signal is seen.
Exit run_driver(const std::string& db, const std::string& log, const std::string& mode,
                const std::string& target = "") {
  const std::string testdata = NRX_HOST_SQLITE_TESTDATA;
  std::vector<std::string> args = {
      NRX_HOST_CRASH_DRIVER,           db,  testdata + "/kitchen_sink.json",
      testdata + "/child_effect.json", log, mode};
  if (!target.empty()) args.push_back(target);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, read_end.get());
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  write_end.reset();

  Exit exit;
  char buffer[256];
  for (ssize_t got; (got = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
    exit.output.append(buffer, got);
  if (::waitpid(pid, &exit.status, 0) != pid) throw std::runtime_error("waitpid failed");
  return exit;
}

// Calls per "execution|key" from the driver's log.
std::map<std::string, int> calls(const std::string& log) {
  std::map<std::string, int> counted;
  std::istringstream lines(read_text_file(log));
  for (std::string line; std::getline(lines, line);) ++counted[line];
  return counted;
}

struct KillCase {
  std::string target;
  int extra_calls;  // a kill between provider and stored result runs that effect again
};

TEST(KilledProcess, ResumesWithoutRerunningCompletedEffects) {
  TempDir dir;
  const Exit clean = run_driver(dir.file("clean.db"), dir.file("clean.log"), "start");
  ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << clean.output;
  ASSERT_TRUE(clean.output.starts_with("completed ")) << clean.output;
  const auto clean_calls = calls(dir.file("clean.log"));

  const std::vector<KillCase> cases = {
      {"after_persist_checkpoint:6", 0},
      {"after_persist_checkpoint:14", 0},
      {"after_event_persist:1", 0},
      {"after_effect_provider:2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string db = dir.file(c.target + ".db");
    const std::string log = dir.file(c.target + ".log");
    const Exit killed = run_driver(db, log, "start", c.target);
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.status;

    const Exit resumed = run_driver(db, log, "resume");
    ASSERT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0) << resumed.output;
    EXPECT_EQ(resumed.output, clean.output);
    int extra = 0;
    for (const auto& [key, count] : calls(log)) {
      EXPECT_LE(count, clean_calls.at(key) + c.extra_calls) << key;
      extra += count - clean_calls.at(key);
    }
    EXPECT_EQ(extra, c.extra_calls);
    Committed committed(db);
    EXPECT_THAT(committed.query("PRAGMA integrity_check"), ElementsAre("ok"));
    EXPECT_THAT(committed.query("SELECT name, consumed FROM event ORDER BY id"),
                ElementsAre("approve|1", "approve|0", "ship|1"));
  }
}

}  // namespace
}  // namespace nrx_host_sqlite
