// A drive killed for real: a child process runs the kitchen-sink fixture and
// ends itself with SIGKILL at a chosen point; a new process resumes the same
// file to the clean run's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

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

std::string quoted(const std::string& text) { return "'" + text + "'"; }

Exit run_driver(const std::string& db, const std::string& log, const std::string& mode,
                const std::string& target = "") {
  const std::string testdata = NRX_HOST_SQLITE_TESTDATA;
  std::string command = quoted(NRX_HOST_CRASH_DRIVER) + " " + quoted(db) + " " +
                        quoted(testdata + "/kitchen_sink.json") + " " + quoted(testdata + "/child_effect.json") +
                        " " + quoted(log) + " " + mode;
  if (!target.empty()) command += " " + quoted(target);
  Exit exit;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) exit.output += buffer;
  exit.status = ::pclose(pipe);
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
