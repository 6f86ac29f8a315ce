// Event lines, the ready line, the summary, and the file watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "session/dev.hpp"
#include "session/testing.hpp"

namespace norvane_session::dev {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Under its mark a failed reload shows the error's title and the first five
// lines of its refusals, or its reason; of several failing files, the first
// five lines of each file's block.
TEST(ReloadFailure, FirstLinesOfTheReason) {
  // Seven refusal lines, two more than are shown; pop_back drops the final newline so that
  // appending "\n\n" in the several-files row leaves exactly one empty line between the two
  // blocks.
  std::string seven;
  for (int line = 1; line <= 7; ++line) seven += "src/a.ts:" + std::to_string(line) + ":1: no\n";
  seven.pop_back();
  // In "several files" the first block is a header plus seven refusals, eight lines: five are
  // shown and 8 - 5 = 3 are counted as not shown; the second block has two lines, so both show
  // with no count line.
  const struct {
    const char* name;
    // The "neither" row carries only a detail and no message, so its expected text is the title
    // alone.
    CliError error;
    // Each expected text starts with the error's display; the plain row's expected text shows that
    // display as "Command failed", followed by its reason line.
    std::string text;
  } cases[] = {
      {"refusals", CliError("Compilation failed").message("src/a.ts:1:1: no\nsrc/a.ts:2:1: no")
                       .detail("File", "src/a.ts"),
       "Compilation failed\nsrc/a.ts:1:1: no\nsrc/a.ts:2:1: no"},
      {"more refusals than shown", CliError("Compilation failed").message(seven),
       "Compilation failed\nsrc/a.ts:1:1: no\nsrc/a.ts:2:1: no\nsrc/a.ts:3:1: no\n"
       "src/a.ts:4:1: no\nsrc/a.ts:5:1: no\nand 2 more lines not shown"},
      {"a reason", CliError::plain("Program registration failed (401). Control token was rejected."),
       "Command failed\nProgram registration failed (401). Control token was rejected."},
      {"neither", CliError("Duplicate program id").detail("Program", "a"), "Duplicate program id"},
      {"several files",
       CliError("Compilation failed in 2 files")
           .message("src/a.ts: Compilation failed\n" + seven + "\n\nsrc/b.ts: Compilation failed\nsrc/b.ts:1:1: no"),
       "Compilation failed in 2 files\nsrc/a.ts: Compilation failed\nsrc/a.ts:1:1: no\nsrc/a.ts:2:1: no\n"
       "src/a.ts:3:1: no\nsrc/a.ts:4:1: no\nand 3 more lines not shown\n"
       "src/b.ts: Compilation failed\nsrc/b.ts:1:1: no"},
  };
  // The row's name goes into any failure message, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(reload_failure(c.error), c.text) << c.name;
}

TEST(EngineEventLine, EveryType) {
  // Only "id" and "programId" reach the output; "status" is not read for any line.
  const json execution = {{"id", "exec_1"}, {"programId", "greet"}, {"status", "running"}};
  // A null wait leaves the "wait" member out, which the "waiting without a wait" row relies on to
  // reach the "durable boundary" text.
  const auto waiting = [&](const json& wait) {
    json e = execution;
    if (!wait.is_null()) e["wait"] = wait;
    return json{{"type", "waiting"}, {"execution", e}};
  };
  // The error goes under "error", so its "message" is found at "/error/message"; a numeric
  // message, as in one row, adds no second line.
  const auto failed = [&](const json& error) {
    json e = execution;
    e["error"] = error;
    return json{{"type", "failed"}, {"execution", e}};
  };
  // With no execution both ids read as empty, so the line ends in two spaces; non-string members
  // also read as empty. The effect key comes from the event's own "name", not the execution's "x".
  // Types missing from the table, a missing type and a non-object event give no line.
  const struct {
    const char* name;
    json event;
    std::optional<std::string> line;
  } cases[] = {
      {"started", {{"type", "started"}, {"execution", execution}}, "▶ Started greet exec_1"},
      {"resumed", {{"type", "resumed"}, {"execution", execution}}, "▶ greet exec_1 resumed"},
      {"completed", {{"type", "completed"}, {"execution", execution}}, "✔ greet exec_1 completed"},
      {"cancelled", {{"type", "cancelled"}, {"execution", execution}}, "■ greet exec_1 cancelled"},
      {"failed without an error", {{"type", "failed"}, {"execution", execution}}, "✖ greet exec_1 failed"},
      {"failed: its error follows", failed({{"name", "Error"}, {"message", "length requires a collection at src/a.ts:5:13"}}),
       "✖ greet exec_1 failed\n  length requires a collection at src/a.ts:5:13"},
      {"failed with an error that is no text", failed({{"message", 3}}), "✖ greet exec_1 failed"},
      {"effect key from the top level",
       {{"type", "effect"},
        {"name", "sendEmail"},
        {"execution", {{"id", "exec_1"}, {"programId", "greet"}, {"name", "x"}}}},
       "· greet exec_1 effect sendEmail"},
      {"waiting on an event", waiting({{"type", "event"}, {"event", "approve"}}),
       "⏸ greet exec_1 waiting on event approve"},
      {"waiting on an unnamed event", waiting({{"type", "event"}}),
       "⏸ greet exec_1 waiting on event "},
      {"waiting on a timer", waiting({{"type", "timer"}, {"wakeAt", "2026-01-01T00:00:00.000Z"}}),
       "⏸ greet exec_1 waiting on timer"},
      {"waiting on a child", waiting({{"type", "child"}, {"executionId", "child:x"}}),
       "⏸ greet exec_1 waiting on child execution"},
      {"waiting without a wait", waiting(nullptr), "⏸ greet exec_1 waiting on durable boundary"},
      {"waiting on another kind", waiting({{"type", "signal"}}),
       "⏸ greet exec_1 waiting on durable boundary"},
      {"missing members", {{"type", "started"}}, "▶ Started  "},
      {"members of other types",
       {{"type", "effect"}, {"name", 3}, {"execution", {{"id", 1}}}},
       "·   effect "},
      {"ready is not an event", {{"type", "ready"}, {"port", 1}}, std::nullopt},
      {"unknown type", {{"type", "paused"}, {"execution", execution}}, std::nullopt},
      {"no type", {{"execution", execution}}, std::nullopt},
      {"not an object", json::array({"started"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_event_line(c.event), c.line) << c.name;
}

TEST(ReadyLine, Members) {
  // Members of the wrong type, a negative port and a fractional count read as zero or empty; ports
  // keep their low 16 bits, so 65536 + 80 reads as 80 while 65535 stays whole.
  const struct {
    const char* name;
    json line;
    std::string token;
    std::uint64_t restored;
    std::uint16_t port;
    std::uint16_t control_port;
  } cases[] = {
      {"all",
       {{"controlPort", 4001},
        {"controlToken", "t"},
        {"port", 3478},
        {"restored", 2},
        {"type", "ready"}},
       "t",
       2,
       3478,
       4001},
      {"none", {{"type", "ready"}}, "", 0, 0, 0},
      {"other types",
       {{"controlPort", "4001"}, {"controlToken", 7}, {"port", -1}, {"restored", 1.5}},
       "",
       0,
       0,
       0},
      {"ports keep their low 16 bits",
       {{"port", 65536 + 80}, {"controlPort", 65535}},
       "",
       0,
       80,
       65535},
  };
  for (const auto& c : cases) {
    // Rows without a "type" member still yield their ports, so read_ready does not check for
    // "ready".
    const RuntimeReady ready = read_ready(c.line);
    EXPECT_EQ(ready.control_token, c.token) << c.name;
    EXPECT_EQ(ready.restored, c.restored) << c.name;
    EXPECT_EQ(ready.port, c.port) << c.name;
    EXPECT_EQ(ready.control_port, c.control_port) << c.name;
  }
}

TEST(ReadySummary, RestoredCount) {
  const std::vector<model::Program> programs = {{.id = "approve"}, {.id = "greet"}};
  const std::string head =
      "\n✔ Local runtime ready\n\n  Programs  approve, greet\n  Runtime   http://0.0.0.0:3477\n";
  const std::string tail =
      "\n  Start a program with `norvane start <program>` while this process is running.\n"
      "  Stop it and run `norvane dev` again to resume waiting executions.\n";
  // A restored count of zero adds no line; one takes the singular "execution" and two the plural,
  // between the runtime URL and the closing hints.
  EXPECT_EQ(ready_summary(programs, "0.0.0.0", 3477, 0), head + tail);
  EXPECT_EQ(ready_summary(programs, "0.0.0.0", 3477, 1),
            head + "  Restored  1 waiting execution\n" + tail);
  EXPECT_EQ(ready_summary(programs, "0.0.0.0", 3477, 2),
            head + "  Restored  2 waiting executions\n" + tail);
  // With no programs the Programs label is still printed with its two spaces; host and port go
  // into the URL as given.
  EXPECT_EQ(ready_summary({}, "h", 1, 0),
            "\n✔ Local runtime ready\n\n  Programs  \n  Runtime   http://h:1\n" + tail);
}

TEST(Registration, FromTheProgramFields) {
  // artifact_json holds its own artifact_hash "other": the expected output carries "h1" from the
  // field, and the artifact text passes through as an escaped string.
  const model::Program program{.id = "greet",
                               .language = "typescript",
                               .frontend_id = "typescript",
                               .language_semantics_version = "ts.subset.v1",
                               .artifact_json = R"({"envelope":{"artifact_hash":"other"}})",
                               .artifact_hash = "h1",
                               .frontend_version = "26.10.3"};
  // nlohmann::json objects keep their keys sorted by default, so members dump alphabetically;
  // engineFormatVersion 1 appears though no program field sets it.
  EXPECT_EQ(
      registration(std::vector{program}).dump(),
      R"({"programs":[{"artifactHash":"h1","artifactJson":"{\"envelope\":{\"artifact_hash\":\"other\"}}",)"
      R"("engineFormatVersion":1,"frontendId":"typescript","frontendVersion":"26.10.3",)"
      R"("id":"greet","language":"typescript","languageSemanticsVersion":"ts.subset.v1"}]})");
}

// Counts the changes a watcher reports.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback counts changes under mutex_ and wakes changed(); ASSERT_TRUE in SetUp ends the
    // test early if the watcher could not start.
    auto watcher = FileWatcher::start([this] {
      std::lock_guard lock(mutex_);
      ++changes_;
      changed_.notify_all();
    });
    ASSERT_TRUE(watcher.has_value());
    watcher_ = std::move(*watcher);
    // write() creates no directories, so src must exist before any test writes into it.
    fs::create_directories(dir_.path() / "src");
  }

  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is closed and flushed at the end of this statement,
    // before the test checks for a change.
    std::ofstream(dir_.path() / name) << text;
  }

  // Saves the way many editors do: a new file renamed over the old one.
  void save_by_rename(const std::string& name, const std::string& text) {
    // Writing a sibling and renaming it puts a new file at the watched path, which a watch held
    // only on the old file would miss.
    write(name + ".tmp", text);
    fs::rename(dir_.path() / (name + ".tmp"), dir_.path() / name);
  }

  // Whether a change comes within a minute (`true`), or none within the
  // settling time (`false`): the two outcomes the tests tell apart.
  bool changed() {
    std::unique_lock lock(mutex_);
    // The predicate form returns at once if a change was counted before the wait began; the count
    // is reset either way, so the next check starts from zero.
    const bool any = changed_.wait_for(lock, std::chrono::minutes(1), [&] { return changes_ > 0; });
    changes_ = 0;
    return any;
  }
  bool quiet() {
    // Half a second is the settling time: a change arriving later would be counted by the next
    // check instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard lock(mutex_);
    const bool none = changes_ == 0;
    changes_ = 0;
    return none;
  }
  // Lets the further events of one change arrive, and forgets them.
  void settle() { (void)quiet(); }

  testing::TempProject dir_;
  std::unique_ptr<FileWatcher> watcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_; the watcher's callback writes it and the checks read it.
  int changes_ = 0;
};

TEST_F(WatcherTest, FilesAndTheirReplacements) {
  write("src/a.ts", "1");
  write("src/other.ts", "1");
  ASSERT_TRUE(watcher_->watch(dir_.path() / "src/a.ts"));
  // Watching a path that does not exist reports failure.
  EXPECT_FALSE(watcher_->watch(dir_.path() / "src/missing.ts"));

  write("src/a.ts", "2");
  EXPECT_TRUE(changed()) << "written in place";
  // One write may report several events; settle discards the rest so they do not count toward the
  // next expectation.
  settle();
  write("src/other.ts", "2");
  EXPECT_TRUE(quiet()) << "a file beside it that is not watched";
  (void)std::ifstream(dir_.path() / "src/a.ts").get();
  EXPECT_TRUE(quiet()) << "reading is no change";

  save_by_rename("src/a.ts", "3");
  EXPECT_TRUE(changed()) << "renamed over";
  settle();
  // The new file is watched in turn: a second and a third save are seen.
  save_by_rename("src/a.ts", "4");
  EXPECT_TRUE(changed()) << "renamed over again";
  settle();
  write("src/a.ts", "5");
  EXPECT_TRUE(changed()) << "written in place after being replaced";
  settle();

  // Removing the file and then creating it again both count, so the watch follows the path and not
  // one file.
  fs::remove(dir_.path() / "src/a.ts");
  EXPECT_TRUE(changed()) << "deleted";
  settle();
  write("src/a.ts", "6");
  EXPECT_TRUE(changed()) << "created again";
}

TEST_F(WatcherTest, DirectoryEntriesOnly) {
  ASSERT_TRUE(watcher_->watch(dir_.path() / "src"));
  write("src/new.ts", "1");
  EXPECT_TRUE(changed()) << "a new entry";
  settle();
  // A new subdirectory is itself a new entry of src, so it counts.
  fs::create_directories(dir_.path() / "src/lib");
  ASSERT_TRUE(changed());
  settle();
  // A file inside the subdirectory is not an entry of src, so nothing is reported.
  write("src/lib/deep.ts", "1");
  EXPECT_TRUE(quiet()) << "not recursive";
}

TEST_F(WatcherTest, NothingAfterItIsDropped) {
  write("src/a.ts", "1");
  ASSERT_TRUE(watcher_->watch(dir_.path() / "src/a.ts"));
  // Once the watcher is destroyed, a write to the file it watched brings no callback within the
  // settling time.
  watcher_.reset();
  write("src/a.ts", "2");
  EXPECT_TRUE(quiet());
}

}  // namespace
}  // namespace norvane_session::dev
