// One in-process run on the engine's own fixtures: arguments, crash points,
// events, errors, and the files a run leaves behind.
#include "verify/execute.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "verify/test_support.hpp"

namespace norvane_verify::bench {
namespace {

namespace fs = std::filesystem;
using nrx_host_sqlite::trace::Kind;
using test::fixture;
using test::PrivateTmp;
using test::request;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

std::string shown(const std::optional<Value>& value) {
  if (!value) return "<none>";
  return canonical(*value).value_or("<unencodable>");
}

// A top-level array is spread into one argument per element, so "[]" yields none and "[[1]]" one
// array argument. Any other value, object or null alike, becomes a single argument.
TEST(Execute, ArgumentsFromTheInput) {
  const struct {
    const char* input;
    std::vector<std::string> args;
  } cases[] = {
      {R"({"a":1})", {R"({"t":"object","v":{"a":{"t":"number","v":1}}})"}},
      {"[1,2]", {R"({"t":"number","v":1})", R"({"t":"number","v":2})"}},
      {"[]", {}},
      {"[[1]]", {R"({"t":"array","v":[{"t":"number","v":1}]})"}},
      {"null", {R"({"t":"null"})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const Value& arg : arguments(nlohmann::json::parse(c.input))) args.push_back(shown(arg));
    EXPECT_EQ(args, c.args) << c.input;
  }
}

TEST(Execute, EveryRunHasAFileOfItsOwnAndRemovesIt) {
  PrivateTmp tmp;
  // Two calls in a row differ even within one clock tick, because the counter in the name is
  // process-wide.
  EXPECT_NE(temp_db_path(), temp_db_path());

  auto completed = execute(request("kitchen_sink", {test::kitchen_fixtures()}), std::nullopt, nullptr,
                           EffectSource{test::kitchen_fixtures()});
  ASSERT_TRUE(completed) << test::shown(completed.error());
  const fs::path path = completed->database.path();
  EXPECT_EQ(path.parent_path(), tmp.path());
  EXPECT_THAT(path.filename().string(),
              MatchesRegex("norvane-bench-" + std::to_string(::getpid()) + "-[0-9]+-[0-9]+\\.db"));
  // The store holds effect results: readable by this user only.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The database stays on disk while `completed` still holds its Stopped.
  EXPECT_THAT(tmp.entries(), ::testing::Not(IsEmpty()));
  {
    // Both runs in this block are dropped at the closing brace. With an empty effect source, the
    // first effect the kitchen sink reaches, `charge`, finds no answer.
    auto crashed =
        execute(request("kitchen_sink"), 1, nullptr, EffectSource{test::kitchen_fixtures()});
    ASSERT_TRUE(crashed);
    EXPECT_TRUE(crashed->crashed);
    auto failed = execute(request("kitchen_sink"), std::nullopt, nullptr, EffectSource{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().details().at(0).value, "no effect for `charge`");
  }
  // Assigning an error destroys the held Stopped, whose TempDb removes the files; no entry may
  // then remain.
  completed = std::unexpected(CliError("dropped"));
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

// The checkpoint is traced, and its restore timed, before the crash; no body
// is kept.
TEST(Execute, CrashRightAfterTheChosenCheckpoint) {
  auto restores = std::make_shared<RestoreTimer>(request("kitchen_sink"));
  auto first = execute(request("kitchen_sink"), 1, restores, EffectSource{test::kitchen_fixtures()});
  ASSERT_TRUE(first) << test::shown(first.error());
  EXPECT_TRUE(first->crashed);
  EXPECT_FALSE(first->result);
  const auto trace = first->trace->copy();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().kind, Kind::Checkpoint);
  EXPECT_FALSE(trace.back().body);
  // With crash point 1 exactly one checkpoint reaches the trace, and the timer holds one restore
  // time for it.
  EXPECT_EQ(std::ranges::count(trace, Kind::Checkpoint, &HostTraceEvent::kind), 1);
  ASSERT_TRUE(restores->times());
  EXPECT_EQ(restores->times()->size(), 1u);

  // A crash point beyond the run's checkpoints never fires: the run completes and is not marked
  // crashed.
  auto beyond =
      execute(request("kitchen_sink"), 1000, nullptr, EffectSource{test::kitchen_fixtures()});
  ASSERT_TRUE(beyond);
  EXPECT_FALSE(beyond->crashed);
  EXPECT_EQ(to_string(beyond->result->status), "completed");
  EXPECT_FALSE(beyond->trace->copy().front().body);
}

// With nothing queued the `wait` program returns "ok". With two `approve` events queued, the first
// payload answers its wait.
TEST(Execute, QueuedEventsAnswerWaitsAndTheRestGetOk) {
  auto unqueued = execute(request("wait"), std::nullopt, nullptr, EffectSource{});
  ASSERT_TRUE(unqueued);
  EXPECT_EQ(shown(unqueued->result->result), R"({"t":"string","v":"ok"})");

  auto queued_request = request("wait");
  queued_request.events = {{"approve", {{"by", "ann"}}}, {"approve", "later"}};
  auto queued = execute(queued_request, std::nullopt, nullptr, EffectSource{});
  ASSERT_TRUE(queued);
  EXPECT_EQ(shown(queued->result->result), R"({"t":"object","v":{"by":{"t":"string","v":"ann"}}})");
}

}  // namespace
}  // namespace norvane_verify::bench
