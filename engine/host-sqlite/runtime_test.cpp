/*
 * Runs the SQLite host's runtime end to end on JSON fixtures read from the test data directory,
 * rendering each run as a string through `shown` so expected outcomes can be written as literals.
 * Every host gets an effect provider that counts each call under the execution the host is serving
 * at that moment, so child effects are counted under the child's id. `RuntimeTest` opens one host
 * on a temporary database plus a `Committed` reader on the same path, and checks rows by SQL after
 * starts and resumes. `FixtureRuns` gives each table case a fresh database and applies a `Setup`
 * before starting. `CrashMatrix` records the crash points a clean kitchen-sink run passes, then
 * crashes at each pass of each point and checks that a resume, on the same host or a reopened one,
 * reaches the clean outcome.
 */
#include "engine/host-sqlite/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "engine/host-sqlite/test_support.hpp"

namespace nrx_host_sqlite::runtime {
namespace {

using ::testing::ElementsAre;
using namespace test;

// Reads `<testdata>/<name>.json` as text; the same text serves as a program to start and as a
// child program registered under a name.
std::string fixture(const std::string& name) {
  return read_text_file(std::string(NRX_HOST_SQLITE_TESTDATA) + "/" + name + ".json");
}

Value text(std::string s) { return Value::string(std::move(s)); }

// A failed drive becomes "error: " plus the error's display text. Otherwise the status name is
// followed by " " and the result's JSON, then ": " and the error text, each only if present. An
// uncaught failed effect has no result but an error of "failed", giving "failed: failed".
std::string shown(const std::expected<RunResult, HostError>& run) {
  if (!run) return "error: " + run.error().display();
  std::string out(to_string(run->status));
  if (run->result) out += " " + json(*run->result);
  if (run->error) out += ": " + *run->error;
  return out;
}

// Effect calls of one test, counted by execution and key across hosts.
struct Calls {
  // The execution part is read from `host.execution_id` at call time, so
  // "child:e1:invoke:2|effect" and "e1|effect" count apart.
  std::map<std::string, int> by_key;  // "execution|key"
  int total = 0;
  // While set, calls are still counted but each returns this text as a `HostError`, not the
  // "__fail__" value that the key flaky gets.
  std::optional<std::string> fail_with;  // a provider error while set
};

// Answers "r-" and the key, "__fail__" for the key flaky; records each call
// under the execution the host serves at the time.
EffectProvider provider(SqliteHost& host, Calls& calls) {
  // Captures the host and the counters by reference, so both must outlive every drive that can
  // call this provider.
  return [&host, &calls](std::string_view key, const Value&) -> std::expected<Value, HostError> {
    // Counting comes before the failure check, so a call that errors still counts toward `total`;
    // the restart test relies on this to see 2.
    ++calls.total;
    ++calls.by_key[host.execution_id + "|" + std::string(key)];
    if (calls.fail_with) return std::unexpected(HostError{*calls.fail_with});
    if (key == "flaky") return text("__fail__");
    return text("r-" + std::string(key));
  };
}

// Members initialize in declaration order: `dir` must exist before `path` is taken from it, and
// `host` and `committed` both open that same path.
class RuntimeTest : public ::testing::Test {
 protected:
  // Runs in the body, after `host` and `calls` are constructed, so the provider's references are
  // valid.
  RuntimeTest() { host.set_effect_provider(provider(host, calls)); }

  // Every start uses the execution id "e1"; a second start with it fails on the execution table's
  // unique id.
  std::string start(const std::string& name, std::vector<Value> args = {}) {
    return shown(start_execution_with_args(host, fixture(name), "e1", std::move(args)));
  }
  std::string resume(std::string_view id = "e1") {
    return shown(resume_execution(host, std::nullopt, id));
  }
  // `ASSERT_TRUE` inside a void helper only returns from the helper; the calling test keeps
  // running after a failed enqueue.
  void queue(std::string_view execution_id, std::string_view name, const Value& payload) {
    ASSERT_TRUE(host.store.enqueue_event(execution_id, name, json(payload)));
  }

  TempDir dir;
  std::string path = dir.file("engine.db");
  SqliteHost host = open_host(path, "e1");
  Committed committed{path};
  Calls calls;
};

// Sets a host up for a case.
using Setup = std::function<void(SqliteHost&)>;
const Setup nothing = [](SqliteHost&) {};
// The table shows what arming means: "wait, armed" completes with "ok" on its own, while disarmed
// the same fixture suspends.
const Setup disarmed = [](SqliteHost& h) { h.payload_armed = false; };
Setup canned(std::string key, Value value) {
  return [=](SqliteHost& h) { h.canned_results[key] = value; };
}
// The name must match the event a wait is for; a payload supplied for "reject" leaves the wait
// fixture suspended.
Setup supplied(std::string name, Value payload) {
  return [=](SqliteHost& h) {
    h.supplied_event = name;
    h.supplied_payload = payload;
  };
}
// Always registers under "kid", the name the parent fixtures invoke; without it a start fails with
// "no child artifact for `kid`".
Setup child(std::string artifact) {
  return [=](SqliteHost& h) { h.child_programs["kid"] = fixture(artifact); };
}
// Events go to "e1" in list order, so "two waits, both queued" can queue ship before approve and
// still get each payload by name.
Setup queued(std::vector<std::pair<std::string, Value>> events) {
  return [=](SqliteHost& h) {
    for (const auto& [name, payload] : events)
      ASSERT_TRUE(h.store.enqueue_event("e1", name, json(payload)));
  };
}
// Runs `a` first, then `b`; `disarmed` is combined this way with queued events or a child program.
Setup both(Setup a, Setup b) {
  return [=](SqliteHost& h) {
    a(h);
    b(h);
  };
}

struct FixtureCase {
  std::string name;
  std::string fixture;
  std::vector<Value> args;
  Setup setup;
  std::string expected;
};

TEST(FixtureRuns, EndToEndWithTheirRunResult) {
  // `s` and `e` bracket a string Value's JSON, so s + "ok" + e is {"t":"string","v":"ok"}.
  const std::string s = R"({"t":"string","v":")";
  const std::string e = R"("})";
  const std::string one = R"({"t":"number","v":1})";
  // The sleep cases probe the timer bound. 9223372036854774784 is the largest double below 2^63
  // and is accepted. 2^63 itself is rejected, and 1e300 is reported as 18446744073709551615, so
  // values past the unsigned 64-bit range are clamped to its maximum before the fit check.
  const std::vector<FixtureCase> cases = {
      {"effect",
       "effect",
       {Value::object({{"amount", Value::number(3)}})},
       nothing,
       "completed " + s + "r-charge" + e},
      {"failed effect, uncaught",
       "effect",
       {Value::null()},
       canned("charge", text("__fail__")),
       "failed: failed"},
      {"failed effect in try",
       "effect_try",
       {},
       canned("charge", text("__fail__")),
       R"(completed {"t":"object","v":{"after":)" + s + "r-after" + e + R"(,"caught":)" + s +
           "failed" + e + "}}"},
      {"effect in try that succeeds", "effect_try", {}, nothing, "completed " + s + "r-charge" + e},
      {"sleep years ahead",
       "sleep",
       {Value::number(4102444800000)},
       nothing,
       "completed " + s + "woke" + e},
      {"sleep of a negative time",
       "sleep",
       {Value::number(-5)},
       nothing,
       "completed " + s + "woke" + e},
      {"sleep of NaN", "sleep", {Value::number(NAN)}, nothing, "completed " + s + "woke" + e},
      {"sleep just below 2^63",
       "sleep",
       {Value::number(9223372036854774784.0)},
       nothing,
       "completed " + s + "woke" + e},
      {"sleep at 2^63",
       "sleep",
       {Value::number(9223372036854775808.0)},
       nothing,
       "error: timer wakeAt 9223372036854775808 does not fit"},
      {"sleep beyond u64",
       "sleep",
       {Value::number(1e300)},
       nothing,
       "error: timer wakeAt 18446744073709551615 does not fit"},
      {"wait, armed", "wait", {}, nothing, "completed " + s + "ok" + e},
      {"wait, disarmed", "wait", {}, disarmed, "suspended"},
      {"wait with a queued event",
       "wait",
       {},
       both(disarmed, queued({{"approve", Value::number(1)}})),
       "completed " + one},
      {"wait with a payload supplied for it",
       "wait",
       {},
       supplied("approve", Value::number(1)),
       "completed " + one},
      {"wait with a payload supplied for another event",
       "wait",
       {},
       supplied("reject", Value::number(1)),
       "suspended"},
      {"two waits, armed",
       "two_waits",
       {},
       nothing,
       R"(completed {"t":"array","v":[)" + s + "ok" + e + "," + s + "ok" + e + "]}"},
      {"two waits, one supplied payload",
       "two_waits",
       {},
       supplied("approve", Value::number(1)),
       "suspended"},
      {"two waits, both queued",
       "two_waits",
       {},
       queued({{"ship", Value::number(2)}, {"approve", Value::number(1)}}),
       R"(completed {"t":"array","v":[{"t":"number","v":1},{"t":"number","v":2}]})"},
      {"child completes",
       "parent",
       {Value::number(5)},
       child("child_effect"),
       "completed " + s + "r-kid-effect" + e},
      {"child waits",
       "parent",
       {Value::number(5)},
       both(disarmed, child("child_wait")),
       "suspended"},
      {"child throws", "parent", {Value::number(5)}, child("child_throw"), "suspended"},
      {"children invoking themselves without end", "recursive", {}, child("recursive"),
       "error: child executions nest deeper than 64"},
      {"unknown child program",
       "parent",
       {Value::number(5)},
       nothing,
       "error: no child artifact for `kid`"},
      {"all-group",
       "all_group",
       {},
       nothing,
       R"(completed {"t":"array","v":[)" + s + "r-a" + e + R"(,{"t":"undefined"},)" + s + "ok" + e +
           "," + s + "ok" + e + "]}"},
      {"race of a long timer and an effect",
       "race_timer_effect",
       {},
       nothing,
       "completed " + s + "r-b" + e},
      {"race of two effects", "race_effects", {}, nothing, "completed " + s + "r-a" + e},
      {"race whose winner failed",
       "race_effects",
       {},
       canned("a", text("__fail__")),
       "failed: failed"},
      {"race of two events, armed", "race_events", {}, nothing, "completed " + s + "ok" + e},
      {"race of two events, the second sent",
       "race_events",
       {},
       supplied("reject", Value::number(2)),
       R"(completed {"t":"number","v":2})"},
      {"budget-exhausting loop", "budget", {}, nothing, "error: instruction budget exhausted"},
  };
  // Each case gets its own directory, host and counters, so no rows, events or children carry over
  // from one case to the next.
  for (const auto& c : cases) {
    TempDir fresh;
    Calls calls;
    auto h = open_host(fresh.file("engine.db"), "e1");
    h.set_effect_provider(provider(h, calls));
    // Setup runs after the provider is installed and before the start, so a setup could replace
    // the provider.
    c.setup(h);
    EXPECT_EQ(shown(start_execution_with_args(h, fixture(c.fixture), "e1", c.args)), c.expected)
        << c.name;
  }
}

// Two "approve" events and one "ship" are queued; the fixture takes the first approve and the
// ship, leaving the second approve unconsumed (approve|0 below).
TEST_F(RuntimeTest, KitchenSinkRunsToItsResult) {
  queue("e1", "approve", text("yes"));
  queue("e1", "approve", text("again"));
  queue("e1", "ship", text("now"));
  host.payload_armed = false;
  host.child_programs["kid"] = fixture("child_effect");
  EXPECT_EQ(
      start("kitchen_sink", {Value::object({{"amount", Value::number(3)}})}),
      R"(completed {"t":"object","v":{"all":{"t":"array","v":[{"t":"string","v":"r-a"},{"t":"undefined"},)"
      R"({"t":"string","v":"now"}]},"approve":{"t":"string","v":"yes"},"caught":{"t":"string","v":"failed"},)"
      R"("charge":{"t":"string","v":"r-charge"},"child":{"t":"string","v":"r-kid-effect"},)"
      R"("race":{"t":"string","v":"r-b"},"steps":{"t":"array","v":[{"t":"string","v":"r-step0"},)"
      R"({"t":"string","v":"r-step1"},{"t":"string","v":"r-step2"}]}}})");
  EXPECT_THAT(committed.query("SELECT name, consumed FROM event ORDER BY id"),
              ElementsAre("approve|1", "approve|0", "ship|1"));
  // A run this size passes the after-checkpoint point at least 12 times; `CrashMatrix` targets
  // each of those passes.
  EXPECT_GE(host.crash.hits.at("after_persist_checkpoint"), 12u);
}

TEST_F(RuntimeTest, RunResultCarriesTheLatestCheckpoint) {
  host.payload_armed = false;
  // Disarmed, the wait fixture suspends, and the returned revision and checkpoint body must match
  // the single stored checkpoint row exactly.
  auto run = start_execution_with_args(host, fixture("wait"), "e1", {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, ExecutionStatus::Suspended);
  EXPECT_THAT(committed.query("SELECT revision, body FROM checkpoint"),
              ElementsAre(std::to_string(run->revision) + "|" + run->checkpoint.value_or("")));
  EXPECT_THAT(committed.query("SELECT revision, status FROM execution"),
              ElementsAre(std::to_string(run->revision) + "|suspended"));
  // The wait id here is "e1:approve::1", built from the execution id and the event name.
  EXPECT_THAT(committed.query("SELECT id, event_name, status FROM wait"),
              ElementsAre("e1:approve::1|approve|pending"));
}

TEST_F(RuntimeTest, SendResumesTheWaitingExecution) {
  host.payload_armed = false;
  EXPECT_EQ(start("wait"), "suspended");
  host.payload_armed = true;
  host.supplied_event = "approve";
  host.supplied_payload = text("sent");
  // The supplied payload resolves the pending approve wait and becomes the result.
  EXPECT_EQ(resume(), R"(completed {"t":"string","v":"sent"})");
  // Both the supplied payload and arming are cleared by the drive that uses them, so a later
  // resume does not reuse them.
  EXPECT_FALSE(host.supplied_payload);
  EXPECT_FALSE(host.payload_armed);
  EXPECT_THAT(committed.query("SELECT status, payload FROM wait"),
              ElementsAre(R"(resolved|{"t":"string","v":"sent"})"));
}

TEST_F(RuntimeTest, SuppliedPayloadGoesToTheBranchWaitingForItsName) {
  host.payload_armed = false;
  EXPECT_EQ(start("all_group"), "suspended");
  // Branch 2 waits for approve and comes first; the payload is for ship.
  host.payload_armed = true;
  host.supplied_event = "ship";
  host.supplied_payload = Value::number(7);
  // Still suspended, because the approve branch has no payload yet; only the ship wait is
  // resolved, and a payload of 7 is stored for it.
  EXPECT_EQ(resume(), "suspended");
  EXPECT_THAT(committed.query("SELECT event_name, status, payload FROM wait ORDER BY event_name"),
              ElementsAre("approve|pending|NULL", R"(ship|resolved|{"t":"number","v":7})"));
  queue("e1", "approve", Value::number(1));
  // Array slot 2 takes approve's 1 and slot 3 takes ship's 7, in branch order rather than delivery
  // order.
  EXPECT_EQ(resume(), R"(completed {"t":"array","v":[{"t":"string","v":"r-a"},{"t":"undefined"},)"
                      R"({"t":"number","v":1},{"t":"number","v":7}]})");
}

TEST_F(RuntimeTest, SuppliedPayloadForAnotherEventChangesNothing) {
  host.payload_armed = false;
  EXPECT_EQ(start("wait"), "suspended");
  // Snapshots every committed row, so the resume is shown to leave the database unchanged.
  const auto before = committed.all();
  host.payload_armed = true;
  host.supplied_event = "reject";
  host.supplied_payload = Value::number(1);
  EXPECT_EQ(resume(), "suspended");
  EXPECT_EQ(committed.all(), before);
}

TEST_F(RuntimeTest, ChildTakesEventsUnderItsOwnIdOnly) {
  host.payload_armed = false;
  host.child_programs["kid"] = fixture("child_wait");
  EXPECT_EQ(start("parent", {Value::number(5)}), "suspended");
  // The child id is "child:" plus the parent id and "invoke:2"; it sorts before "e1" in the
  // id-ordered query.
  const std::string child_id = "child:e1:invoke:2";
  EXPECT_THAT(committed.query("SELECT id, status FROM execution ORDER BY id"),
              ElementsAre(child_id + "|suspended", "e1|suspended"));

  // A payload sent to the parent is not the child's.
  host.payload_armed = true;
  host.supplied_event = "go";
  host.supplied_payload = Value::number(1);
  EXPECT_EQ(resume(), "suspended");
  EXPECT_THAT(committed.query("SELECT status FROM wait"), ElementsAre("pending"));

  // An event queued for the child resumes it within the parent's next drive.
  host.payload_armed = false;
  // Disarmed again, so only this event queued under the child's id can resume it.
  queue(child_id, "go", text("went"));
  EXPECT_EQ(resume(), R"(completed {"t":"string","v":"went"})");
  EXPECT_THAT(committed.query("SELECT status, result_json FROM child"),
              ElementsAre(R"(completed|{"t":"string","v":"went"})"));
}

TEST_F(RuntimeTest, SendToAChildByItsOwnIdResumesTheChildAlone) {
  host.payload_armed = false;
  host.child_programs["kid"] = fixture("child_wait");
  EXPECT_EQ(start("parent", {Value::number(5)}), "suspended");
  host.payload_armed = true;
  host.supplied_event = "go";
  host.supplied_payload = Value::number(1);
  // Resuming by the child's id completes the child alone; the parent's next resume then picks up
  // the child's result.
  EXPECT_EQ(resume("child:e1:invoke:2"), R"(completed {"t":"number","v":1})");
  EXPECT_EQ(resume(), R"(completed {"t":"number","v":1})");
}

TEST_F(RuntimeTest, RepeatedInvokeAtOnePositionMakesDistinctChildren) {
  host.child_programs["kid"] = fixture("child_effect");
  EXPECT_EQ(
      start("invoke_loop"),
      R"(completed {"t":"array","v":[{"t":"string","v":"r-kid-effect"},{"t":"string","v":"r-kid-effect"}]})");
  // Two invokes at one position give two child rows with distinct ids, and each child's effect
  // runs, for 2 calls in total.
  EXPECT_THAT(committed.query("SELECT count(DISTINCT child_execution_id), count(*) FROM child"),
              ElementsAre("2|2"));
  EXPECT_EQ(calls.total, 2);
}

TEST_F(RuntimeTest, CancelAppliesOnceSuspended) {
  host.payload_armed = false;
  EXPECT_EQ(start("wait"), "suspended");
  host.cancel_requested = true;
  EXPECT_EQ(resume(), "cancelled");
  EXPECT_THAT(committed.query("SELECT status FROM execution"), ElementsAre("cancelled"));
  // The cancel is applied on the resume of the suspended execution, passing the before-cancel
  // crash point once.
  EXPECT_EQ(host.crash.hits.at("before_cancel"), 1u);
  // Cancelled stays cancelled.
  EXPECT_EQ(resume(), "cancelled");
}

TEST_F(RuntimeTest, CancelOfAnExecutionThatCompletesFirstDoesNothing) {
  host.cancel_requested = true;
  // The drive completes without suspending, so the requested cancel is never applied.
  EXPECT_EQ(start("effect", {Value::null()}), R"(completed {"t":"string","v":"r-charge"})");
}

TEST_F(RuntimeTest, ParentCancelDoesNotCancelTheChild) {
  host.payload_armed = false;
  host.child_programs["kid"] = fixture("child_wait");
  EXPECT_EQ(start("parent", {Value::number(5)}), "suspended");
  host.cancel_requested = true;
  EXPECT_EQ(resume(), "cancelled");
  // The flag stays set after the parent is cancelled; the child's row still shows it suspended.
  EXPECT_TRUE(host.cancel_requested);
  EXPECT_THAT(committed.query("SELECT id, status FROM execution ORDER BY id"),
              ElementsAre("child:e1:invoke:2|suspended", "e1|cancelled"));
}

// A failed first effect ends the drive before the first checkpoint; the
// restart runs with the arguments the execution was started with.
TEST_F(RuntimeTest, RestartWithoutCheckpointKeepsTheStartArguments) {
  calls.fail_with = "effect server down";
  const Value input = Value::object({{"amount", Value::number(3)}});
  // The provider's error text comes back as the run's error, and the effect row stays "started"
  // with its input, with no checkpoint written.
  EXPECT_EQ(start("effect", {input}), "error: effect server down");
  EXPECT_THAT(committed.query("SELECT status, input FROM effect"),
              ElementsAre("started|" + json(input)));
  EXPECT_THAT(committed.query("SELECT count(*) FROM checkpoint"), ElementsAre("0"));
  calls.fail_with.reset();
  // The resume reruns the effect with the stored arguments; one failed call plus one successful
  // call makes 2.
  EXPECT_EQ(resume(), R"(completed {"t":"string","v":"r-charge"})");
  EXPECT_EQ(calls.total, 2);
}

TEST_F(RuntimeTest, StartAndResumeErrors) {
  EXPECT_EQ(resume("nope"), "error: unknown execution `nope`");
  EXPECT_EQ(start("effect", {Value::null()}), R"(completed {"t":"string","v":"r-charge"})");
  // The duplicate start fails at the execution insert before any effect, so `total` stays 1.
  EXPECT_EQ(start("effect", {Value::null()}), "error: UNIQUE constraint failed: execution.id");
  EXPECT_EQ(calls.total, 1);
  // An execution whose artifact hash was never stored fails on resume with the missing hash.
  ASSERT_TRUE(host.store.create_execution("orphan", "no-such-hash"));
  EXPECT_EQ(resume("orphan"), "error: missing artifact `no-such-hash`");
  // Text that is not valid JSON fails while the artifact is parsed.
  EXPECT_EQ(shown(start_execution_with_args(host, "{", "e2", {})), "error: expected object key");
}

TEST_F(RuntimeTest, BudgetExhaustionKeepsThePreviousCheckpoint) {
  EXPECT_EQ(start("budget"), "error: instruction budget exhausted");
  // The loop exhausts its budget before any new checkpoint, so the row keeps revision 1 and
  // "running".
  EXPECT_THAT(committed.query("SELECT revision, status FROM execution"), ElementsAre("1|running"));
}

TEST_F(RuntimeTest, RestoreIsTraced) {
  host.payload_armed = false;
  EXPECT_EQ(start("wait"), "suspended");
  std::vector<trace::HostTraceEvent> events;
  // Tracing is installed after the start, so the only event recorded is the resume's restore of
  // the stored checkpoint.
  host.set_trace([&events](trace::HostTraceEvent event) { events.push_back(std::move(event)); });
  host.trace_bodies = true;
  EXPECT_EQ(resume(), "suspended");
  const auto stored = committed.query("SELECT revision, body FROM checkpoint").at(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, trace::Kind::Restore);
  EXPECT_EQ(std::to_string(*events[0].revision) + "|" + *events[0].body, stored);
  // With bodies traced, the byte count equals the size of the traced body.
  EXPECT_EQ(events[0].bytes, events[0].body->size());
}

// The kitchen sink crashed at every point and pass a clean run reaches, then
// resumed on the same host and on a newly opened one.
class CrashMatrix : public ::testing::Test {
 protected:
  // Same setup as the kitchen-sink test; the queued events live in the database, so a reopened
  // host finds them without a second `prepare`.
  static void prepare(SqliteHost& host) {
    host.payload_armed = false;
    host.child_programs["kid"] = fixture("child_effect");
    for (const auto& [name, payload] :
         {std::pair{"approve", "yes"}, {"approve", "again"}, {"ship", "now"}}) {
      ASSERT_TRUE(host.store.enqueue_event("e1", name, json(text(payload))));
    }
  }

  static std::expected<RunResult, HostError> start(SqliteHost& host) {
    return start_execution_with_args(host, fixture("kitchen_sink"), "e1",
                                     {Value::object({{"amount", Value::number(3)}})});
  }

  // Adds revision and checkpoint body to the shown result, so a recovery must reproduce the clean
  // checkpoint exactly, not just the result.
  static std::string outcome(const std::expected<RunResult, HostError>& run) {
    if (!run) return "error: " + run.error().display();
    return shown(run) + " @" + std::to_string(run->revision) + " " + run->checkpoint.value_or("");
  }
};

TEST_F(CrashMatrix, EveryCrashPointRecovers) {
  TempDir baseline_dir;
  auto baseline_host = open_host(baseline_dir.file("engine.db"), "e1");
  Calls baseline_calls;
  baseline_host.set_effect_provider(provider(baseline_host, baseline_calls));
  prepare(baseline_host);
  // The clean run's `crash.hits` maps each crash point to how many times it passed; each pass is
  // then targeted as "point:pass".
  const std::string baseline = outcome(start(baseline_host));
  ASSERT_TRUE(baseline.starts_with("completed ")) << baseline;

  std::size_t probes = 0;
  for (const auto& [point, passes] : baseline_host.crash.hits) {
    for (std::uint32_t pass = 1; pass <= passes; ++pass) {
      const std::string target = point + ":" + std::to_string(pass);
      // Between the provider's answer and its stored result, one more call.
      const bool between = point == crash_point::after_effect_provider ||
                           point == crash_point::before_persist_effect;
      for (const bool same_host : {true, false}) {
        SCOPED_TRACE(target + (same_host ? " on the same host" : " on a new host"));
        TempDir dir;
        const std::string path = dir.file("engine.db");
        Calls calls;
        std::optional<SqliteHost> host = open_host(path, "e1");
        host->set_effect_provider(provider(*host, calls));
        prepare(*host);
        // Set after `prepare`, so only the start's drive can reach the target and crash.
        host->crash.target = target;
        EXPECT_EQ(outcome(start(*host)), "error: crashed at " + point);

        // Clearing the target lets the same host resume without crashing at that pass again.
        if (same_host) {
          host->crash.target.reset();
        } else {
          // The old host is destroyed before the path is reopened. A new host has no provider,
          // child program or arming, so those are set again here.
          host.reset();
          host.emplace(open_host(path, "e1"));
          host->set_effect_provider(provider(*host, calls));
          host->child_programs["kid"] = fixture("child_effect");
          host->payload_armed = false;
        }
        EXPECT_EQ(outcome(resume_execution(*host, std::nullopt, "e1")), baseline);
        // A failed effect (flaky) is no journal hit: it runs again when the
        // crash came before the checkpoint that follows it.
        int extra_completed = 0;
        for (const auto& [key, count] : calls.by_key) {
          // Any key, flaky included, may be called at most once more than in the clean run.
          EXPECT_LE(count, baseline_calls.by_key[key] + 1) << key;
          // Flaky is left out of the sum because its failed result is rerun whenever the crash
          // fell before the next checkpoint.
          if (!key.ends_with("|flaky")) extra_completed += count - baseline_calls.by_key[key];
        }
        EXPECT_LE(extra_completed, between ? 1 : 0);
        // At a between point the rerun must actually happen, so the total grows by at least one.
        EXPECT_GE(calls.total - baseline_calls.total, between ? 1 : 0);
        EXPECT_THAT(Committed(path).query("SELECT name, consumed FROM event ORDER BY id"),
                    ElementsAre("approve|1", "approve|0", "ship|1"));
        EXPECT_THAT(Committed(path).query("PRAGMA integrity_check"), ElementsAre("ok"));
        ++probes;
      }
    }
  }
  // More than 40 probes shows the hits map was filled and the loops really crashed at many points
  // on both kinds of host.
  EXPECT_GT(probes, 40u);
}

}  // namespace
}  // namespace nrx_host_sqlite::runtime
