// A drive killed for real: a child process runs a fixture and ends itself
// with SIGKILL at a chosen point; a new process recovers the same file to the
// clean run's outcome.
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

// Runs the driver on a fixture without a shell, so that its own death by
// signal is seen.
Exit run_driver(const std::string& fixture, const std::string& db, const std::string& log,
                const std::string& mode, const std::string& target = "") {
  const std::string testdata = NRX_HOST_SQLITE_TESTDATA;
  std::vector<std::string> args = {
      NRX_HOST_CRASH_DRIVER,           db,  testdata + "/" + fixture + ".json",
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

// A drive killed at `target`: `first` runs to its end before (a start whose
// drive fails), `killed` is the drive killed, `recover` runs after it.
struct KillCase {
  std::string fixture;
  std::string first;  // empty for none
  std::string killed;
  std::string target;
  std::string recover;
  int extra_calls;  // a kill between provider and stored result runs that effect again
};

bool exited(const Exit& exit) { return WIFEXITED(exit.status); }
bool killed(const Exit& exit) {
  return WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == SIGKILL;
}

TEST(KilledProcess, RecoversWithoutLosingOrRepeatingAnything) {
  const std::vector<KillCase> cases = {
      {"kitchen_sink", "", "start", "after_persist_checkpoint:6", "resume", 0},
      {"kitchen_sink", "", "start", "after_persist_checkpoint:14", "resume", 0},
      {"kitchen_sink", "", "start", "after_event_persist:1", "resume", 0},
      {"kitchen_sink", "", "start", "after_effect_provider:2", "resume", 1},
      // The failure an engine error stores, killed before and after its write.
      {"engine_error", "", "start", "before_persist_checkpoint:2", "resume", 0},
      {"engine_error", "", "start", "after_persist_checkpoint:2", "resume", 0},
      // The cancel applied at the last checkpoint after its drive failed.
      {"two_effects", "start", "cancel", "before_persist_checkpoint:1", "cancel", 0},
      {"two_effects", "start", "cancel", "after_persist_checkpoint:1", "cancel", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture + " " + c.target);
    const std::string name = c.fixture + "-" + c.target;
    const std::string clean_db = dir.file(name + ".clean.db");
    const std::string clean_log = dir.file(name + ".clean.log");
    if (!c.first.empty()) {
      ASSERT_TRUE(exited(run_driver(c.fixture, clean_db, clean_log, c.first)));
    }
    const Exit clean = run_driver(c.fixture, clean_db, clean_log, c.killed);
    ASSERT_TRUE(exited(clean) && WEXITSTATUS(clean.status) == 0) << clean.output;
    const auto clean_calls = calls(clean_log);

    const std::string db = dir.file(name + ".db");
    const std::string log = dir.file(name + ".log");
    if (!c.first.empty()) {
      ASSERT_TRUE(exited(run_driver(c.fixture, db, log, c.first)));
    }
    const Exit crashed = run_driver(c.fixture, db, log, c.killed, c.target);
    ASSERT_TRUE(killed(crashed)) << crashed.status << " " << crashed.output;

    const Exit recovered = run_driver(c.fixture, db, log, c.recover);
    ASSERT_TRUE(exited(recovered) && WEXITSTATUS(recovered.status) == 0) << recovered.output;
    EXPECT_EQ(recovered.output, clean.output);
    int extra = 0;
    for (const auto& [key, count] : calls(log)) {
      // The effect that is down fails on every call, in every drive.
      if (key.ends_with("|second")) continue;
      EXPECT_LE(count, clean_calls.at(key) + c.extra_calls) << key;
      extra += count - clean_calls.at(key);
    }
    EXPECT_EQ(extra, c.extra_calls);
    Committed committed(db);
    Committed clean_committed(clean_db);
    EXPECT_THAT(committed.query("PRAGMA integrity_check"), ElementsAre("ok"));
    for (const char* rows : {"SELECT name, consumed FROM event ORDER BY id",
                             "SELECT execution_id, key, status FROM effect ORDER BY 1, 2",
                             "SELECT id, revision, status FROM execution ORDER BY id"}) {
      EXPECT_EQ(committed.query(rows), clean_committed.query(rows)) << rows;
    }
  }
}

}  // namespace
}  // namespace nrx_host_sqlite
