#include "engine/host-sqlite/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "engine/host-sqlite/test_support.hpp"

namespace nrx_host_sqlite::runtime {
namespace {

using ::testing::ElementsAre;
using namespace test;

std::string fixture(const std::string& name) {
  return read_text_file(std::string(NRX_HOST_SQLITE_TESTDATA) + "/" + name + ".json");
}

Value text(std::string s) { return Value::string(std::move(s)); }

std::string shown(const std::expected<RunResult, HostError>& run) {
  if (!run) return "error: " + run.error().display();
  std::string out(to_string(run->status));
  if (run->result) out += " " + json(*run->result);
  if (run->error) out += ": " + *run->error;
  return out;
}

// Effect calls of one test, counted by execution and key across hosts.
struct Calls {
  std::map<std::string, int> by_key;  // "execution|key"
  // The program each execution's effects ran as: "-" for one started on its own.
  std::map<std::string, std::string> invoked_as;
  int total = 0;
  std::optional<std::string> fail_with;  // a provider error while set
  std::optional<std::string> fail_key;   // ... for this key alone when set
};

// Answers "r-" and the key, "__fail__" for the key flaky; records each call
// under the execution it runs for.
EffectProvider provider(Calls& calls) {
  return [&calls](std::string_view key, const Value&,
                  const EffectCaller& caller) -> std::expected<Value, HostError> {
    ++calls.total;
    const std::string id(caller.execution_id);
    ++calls.by_key[id + "|" + std::string(key)];
    calls.invoked_as[id] = caller.invoked_as.value_or("-");
    if (calls.fail_with && (!calls.fail_key || *calls.fail_key == key)) {
      return std::unexpected(HostError{*calls.fail_with});
    }
    if (key == "flaky") return text("__fail__");
    return text("r-" + std::string(key));
  };
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() { host.set_effect_provider(provider(calls)); }

  std::string start(const std::string& name, std::vector<Value> args = {}) {
    return shown(start_execution_with_args(host, fixture(name), "e1", std::move(args)));
  }
  std::string resume(std::string_view id = "e1") {
    return shown(resume_execution(host, std::nullopt, id));
  }
  void queue(std::string_view execution_id, std::string_view name, const Value& payload) {
    ASSERT_TRUE(host.store.enqueue_event(execution_id, name, json(payload)));
  }

  TempDir dir;
  std::string path = dir.file("engine.db");
  SqliteHost host = open_host(path, "e1");
  Committed committed{path};
  Calls calls;
};

// A host on a database of its own, with a count of its effect calls.
struct FreshHost {
  FreshHost() { host.set_effect_provider(provider(calls)); }

  TempDir dir;
  std::string file = dir.file("engine.db");
  Calls calls;
  SqliteHost host = open_host(file, "e1");
};

// Sets a host up for a case.
using Setup = std::function<void(SqliteHost&)>;
const Setup nothing = [](SqliteHost&) {};
const Setup disarmed = [](SqliteHost& h) { h.payload_armed = false; };
Setup canned(std::string key, Value value) {
  return [=](SqliteHost& h) { h.canned_results[key] = value; };
}
Setup supplied(std::string name, Value payload) {
  return [=](SqliteHost& h) {
    h.supplied_event = name;
    h.supplied_payload = payload;
  };
}
Setup child(std::string artifact) {
  return [=](SqliteHost& h) { h.child_programs["kid"] = fixture(artifact); };
}
Setup queued(std::vector<std::pair<std::string, Value>> events) {
  return [=](SqliteHost& h) {
    for (const auto& [name, payload] : events)
      ASSERT_TRUE(h.store.enqueue_event("e1", name, json(payload)));
  };
}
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
  const std::string s = R"({"t":"string","v":")";
  const std::string e = R"("})";
  const std::string one = R"({"t":"number","v":1})";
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
      {"budget-exhausting loop", "budget", {}, nothing, "failed: instruction budget exhausted"},
      {"engine error after an effect", "engine_error", {}, nothing,
       "failed: SetProp requires an object"},
      {"entry without its argument", "py_param", {}, nothing,
       "failed: run() missing 1 required positional argument(s)"},
      {"result that holds itself", "cyclic_result", {}, nothing,
       "failed: cyclic collection cannot cross a host boundary"},
      {"child exhausts its budget", "parent", {Value::number(5)}, child("budget"), "suspended"},
  };
  for (const auto& c : cases) {
    FreshHost fresh;
    c.setup(fresh.host);
    EXPECT_EQ(shown(start_execution_with_args(fresh.host, fixture(c.fixture), "e1", c.args)),
              c.expected)
        << c.name;
  }
}

// An execution a drive was cut off from, at each kind of last checkpoint, is
// found left in the middle exactly when a drive with nothing supplied would
// move it on: not when it waits for an event or a child still on its way.
TEST(LeftMidDrive, WhatAStoppedDriveLeavesBehind) {
  const auto crash_at = [](std::string target) {
    return [=](SqliteHost& h) { h.crash.target = target; };
  };
  const std::string child_id = "child:e1:invoke:2";
  const struct {
    std::string name;
    std::string fixture;
    std::function<void(SqliteHost&)> setup;
    std::string left;  // "id:yes" or "id:no" per execution, in id order
  } cases[] = {
      {"a timer registered", "sleep", crash_at("after_wait_checkpoint"), "e1:yes"},
      {"a timer fired", "sleep", crash_at("before_persist_checkpoint:2"), "e1:yes"},
      {"an effect in flight", "effect", crash_at("after_effect_provider"), "e1:yes"},
      {"an event taken", "wait", crash_at("after_event_persist"), "e1:yes"},
      {"an event awaited", "wait", disarmed, "e1:no"},
      {"ended", "effect", nothing, "e1:no"},
      {"a child announced", "parent", both(child("child_effect"), crash_at("after_persist_checkpoint:1")),
       "e1:yes"},
      {"a child's result not yet taken", "parent", both(child("child_effect"), crash_at("before_child_result")),
       child_id + ":no e1:yes"},
      {"a child awaiting its event", "parent", both(disarmed, child("child_wait")), child_id + ":no e1:no"},
  };
  for (const auto& c : cases) {
    FreshHost fresh;
    c.setup(fresh.host);
    (void)start_execution_with_args(fresh.host, fixture(c.fixture), "e1", {Value::number(5)});
    auto rows = *fresh.host.store.executions();
    std::ranges::sort(rows, {}, &store::ExecutionRow::id);
    std::string left;
    for (const store::ExecutionRow& row : rows) {
      auto found = left_mid_drive(fresh.host.store, row.id);
      ASSERT_TRUE(found) << c.name << ": " << found.error().display();
      left += (left.empty() ? "" : " ") + row.id + (*found ? ":yes" : ":no");
    }
    EXPECT_EQ(left, c.left) << c.name;
  }
}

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
  EXPECT_GE(host.crash.hits.at("after_persist_checkpoint"), 12u);
}

TEST_F(RuntimeTest, RunResultCarriesTheLatestCheckpoint) {
  host.payload_armed = false;
  auto run = start_execution_with_args(host, fixture("wait"), "e1", {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, ExecutionStatus::Suspended);
  EXPECT_THAT(committed.query("SELECT revision, body FROM checkpoint"),
              ElementsAre(std::to_string(run->revision) + "|" + run->checkpoint.value_or("")));
  EXPECT_THAT(committed.query("SELECT revision, status FROM execution"),
              ElementsAre(std::to_string(run->revision) + "|suspended"));
  EXPECT_THAT(committed.query("SELECT id, event_name, status FROM wait"),
              ElementsAre("e1:approve::1|approve|pending"));
}

TEST_F(RuntimeTest, SendResumesTheWaitingExecution) {
  host.payload_armed = false;
  EXPECT_EQ(start("wait"), "suspended");
  host.payload_armed = true;
  host.supplied_event = "approve";
  host.supplied_payload = text("sent");
  EXPECT_EQ(resume(), R"(completed {"t":"string","v":"sent"})");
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
  EXPECT_EQ(resume(), "suspended");
  EXPECT_THAT(committed.query("SELECT event_name, status, payload FROM wait ORDER BY event_name"),
              ElementsAre("approve|pending|NULL", R"(ship|resolved|{"t":"number","v":7})"));
  queue("e1", "approve", Value::number(1));
  EXPECT_EQ(resume(), R"(completed {"t":"array","v":[{"t":"string","v":"r-a"},{"t":"undefined"},)"
                      R"({"t":"number","v":1},{"t":"number","v":7}]})");
}

TEST_F(RuntimeTest, SuppliedPayloadForAnotherEventChangesNothing) {
  host.payload_armed = false;
  EXPECT_EQ(start("wait"), "suspended");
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
  EXPECT_EQ(resume("child:e1:invoke:2"), R"(completed {"t":"number","v":1})");
  EXPECT_EQ(resume(), R"(completed {"t":"number","v":1})");
}

TEST_F(RuntimeTest, RepeatedInvokeAtOnePositionMakesDistinctChildren) {
  host.child_programs["kid"] = fixture("child_effect");
  EXPECT_EQ(
      start("invoke_loop"),
      R"(completed {"t":"array","v":[{"t":"string","v":"r-kid-effect"},{"t":"string","v":"r-kid-effect"}]})");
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
  EXPECT_EQ(host.crash.hits.at("before_cancel"), 1u);
  // Cancelled stays cancelled.
  EXPECT_EQ(resume(), "cancelled");
}

TEST_F(RuntimeTest, CancelOfAnExecutionThatCompletesFirstDoesNothing) {
  host.cancel_requested = true;
  EXPECT_EQ(start("effect", {Value::null()}), R"(completed {"t":"string","v":"r-charge"})");
}

TEST_F(RuntimeTest, ParentCancelDoesNotCancelTheChild) {
  host.payload_armed = false;
  host.child_programs["kid"] = fixture("child_wait");
  EXPECT_EQ(start("parent", {Value::number(5)}), "suspended");
  host.cancel_requested = true;
  EXPECT_EQ(resume(), "cancelled");
  EXPECT_TRUE(host.cancel_requested);
  EXPECT_THAT(committed.query("SELECT id, status FROM execution ORDER BY id"),
              ElementsAre("child:e1:invoke:2|suspended", "e1|cancelled"));
}

// A failed first effect ends the drive before the first checkpoint; the
// restart runs with the arguments the execution was started with.
TEST_F(RuntimeTest, RestartWithoutCheckpointKeepsTheStartArguments) {
  calls.fail_with = "effect server down";
  const Value input = Value::object({{"amount", Value::number(3)}});
  EXPECT_EQ(start("effect", {input}), "error: effect server down");
  EXPECT_THAT(committed.query("SELECT status, input FROM effect"),
              ElementsAre("started|" + json(input)));
  EXPECT_THAT(committed.query("SELECT count(*) FROM checkpoint"), ElementsAre("0"));
  calls.fail_with.reset();
  EXPECT_EQ(resume(), R"(completed {"t":"string","v":"r-charge"})");
  EXPECT_EQ(calls.total, 2);
}

TEST_F(RuntimeTest, StartAndResumeErrors) {
  EXPECT_EQ(resume("nope"), "error: unknown execution `nope`");
  EXPECT_EQ(start("effect", {Value::null()}), R"(completed {"t":"string","v":"r-charge"})");
  EXPECT_EQ(start("effect", {Value::null()}), "error: UNIQUE constraint failed: execution.id");
  EXPECT_EQ(calls.total, 1);
  ASSERT_TRUE(host.store.create_execution("orphan", "no-such-hash"));
  EXPECT_EQ(resume("orphan"), "error: missing artifact `no-such-hash`");
  EXPECT_EQ(shown(start_execution_with_args(host, "{", "e2", {})), "error: expected object key");
}

// An engine error fails the execution as an uncaught throw does: the failure
// is its final checkpoint, the last stored one with the error as its result,
// and a later drive finds it failed without running or writing anything.
TEST_F(RuntimeTest, AnEngineErrorIsStoredAsTheFailure) {
  struct Case {
    std::string fixture;
    std::vector<Value> args;
    std::string error;
    std::string stored;  // revision and status of the execution row
  };
  const std::vector<Case> cases = {
      {"budget", {}, "instruction budget exhausted", "2|failed"},
      {"engine_error", {}, "SetProp requires an object", "2|failed"},
      {"py_param", {}, "run() missing 1 required positional argument(s)", "1|failed"},
      {"cyclic_result", {}, "cyclic collection cannot cross a host boundary", "2|failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    FreshHost fresh;
    auto& h = fresh.host;
    const std::string failed = "failed: " + c.error;
    const auto started = start_execution_with_args(h, fixture(c.fixture), "e1", c.args);
    EXPECT_EQ(shown(started), failed);
    EXPECT_TRUE(started && started->engine_error);
    Committed stored(fresh.file);
    EXPECT_THAT(stored.query("SELECT revision, status FROM execution"), ElementsAre(c.stored));
    EXPECT_THAT(stored.query("SELECT json_extract(body, '$.status'), "
                             "json_extract(body, '$.result.v'), "
                             "json_extract(body, '$.pending') IS NULL FROM checkpoint"),
                ElementsAre("failed|" + c.error + "|1"));

    // The stored failure does not say whose it was.
    const auto resumed = resume_execution(h, std::nullopt, "e1");
    EXPECT_EQ(shown(resumed), failed);
    EXPECT_TRUE(resumed && !resumed->engine_error);
    EXPECT_THAT(stored.query("SELECT revision FROM execution"), ElementsAre(c.stored.substr(0, 1)));
    EXPECT_LE(fresh.calls.total, 1);
  }

  // The program's own uncaught throw is no engine error.
  FreshHost fresh;
  fresh.host.canned_results["charge"] = text("__fail__");
  const auto thrown = start_execution_with_args(fresh.host, fixture("effect"), "e1", {Value::null()});
  EXPECT_EQ(shown(thrown), "failed: failed");
  EXPECT_TRUE(thrown && !thrown->engine_error);
}

// A child that meets an engine error ends failed itself; its parent stays
// waiting on it, as on a child that throws, and no later drive runs it again.
TEST_F(RuntimeTest, AChildsEngineErrorFailsTheChild) {
  host.child_programs["kid"] = fixture("budget");
  // The drive that met it says so, for those who cannot wait on the parent.
  const auto run = start_execution_with_args(host, fixture("parent"), "e1", {Value::number(5)});
  ASSERT_TRUE(run);
  EXPECT_EQ(to_string(run->status), "suspended");
  EXPECT_EQ(run->child_engine_error, "instruction budget exhausted");
  EXPECT_THAT(committed.query("SELECT id, status FROM execution ORDER BY id"),
              ElementsAre("child:e1:invoke:2|failed", "e1|suspended"));
  EXPECT_EQ(resume(), "suspended");
  EXPECT_EQ(resume("child:e1:invoke:2"), "failed: instruction budget exhausted");
  EXPECT_EQ(calls.by_key["child:e1:invoke:2|first"], 1);
}

// A cancel whose drive ends in a host error still ends the execution, where
// it last stood; a crash hook that fires is no such error.
TEST_F(RuntimeTest, ACancelWhoseDriveFailsAppliesAtTheLastCheckpoint) {
  calls.fail_with = "effect server down";
  calls.fail_key = "second";
  EXPECT_EQ(start("two_effects"), "error: effect server down");
  EXPECT_THAT(committed.query("SELECT revision, status FROM execution"), ElementsAre("1|running"));

  host.crash.target = "before_persist_checkpoint";
  EXPECT_EQ(shown(cancel_execution(host, "e1")), "error: crashed at before_persist_checkpoint");
  EXPECT_THAT(committed.query("SELECT revision, status FROM execution"), ElementsAre("1|running"));
  host.crash.target.reset();

  EXPECT_EQ(shown(cancel_execution(host, "e1")), "cancelled");
  EXPECT_THAT(committed.query("SELECT revision, status FROM execution"),
              ElementsAre("2|cancelled"));
  EXPECT_THAT(committed.query("SELECT key, status FROM effect ORDER BY key"),
              ElementsAre("first|completed", "second|started"));
  EXPECT_EQ(calls.by_key["e1|first"], 1);
  EXPECT_EQ(shown(cancel_execution(host, "e1")), "cancelled");
}

TEST_F(RuntimeTest, ACancelBeforeTheFirstCheckpoint) {
  // Its re-run fails with a host error: cancelled all the same.
  calls.fail_with = "effect server down";
  EXPECT_EQ(start("effect", {Value::null()}), "error: effect server down");
  EXPECT_EQ(shown(cancel_execution(host, "e1")), "cancelled");
  EXPECT_THAT(committed.query("SELECT revision, status FROM execution"),
              ElementsAre("1|cancelled"));
  EXPECT_EQ(resume(), "cancelled");

  // Its re-run meets an engine error: failed, as any engine error fails it.
  ASSERT_TRUE(host.store.write_artifact("fx-py-param", fixture("py_param")));
  ASSERT_TRUE(host.store.create_execution("argless", "fx-py-param"));
  EXPECT_EQ(shown(cancel_execution(host, "argless")),
            "failed: run() missing 1 required positional argument(s)");
  EXPECT_THAT(committed.query("SELECT status FROM execution WHERE id = 'argless'"),
              ElementsAre("failed"));
}

// A cancel asked while a drive runs is seen at the drive's next durable
// boundary, whether the execution suspends there or never does.
TEST_F(RuntimeTest, ACancelAskedDuringADriveStopsItAtTheNextBoundary) {
  for (const std::string loop : {"sleep_loop", "effect_loop"}) {
    SCOPED_TRACE(loop);
    FreshHost fresh;
    auto& h = fresh.host;
    int looks = 0;
    h.cancel_asked = [&looks](std::string_view id) { return id == "e1" && ++looks > 5; };
    EXPECT_EQ(shown(start_execution_with_args(h, fixture(loop), "e1", {})), "cancelled");
    EXPECT_EQ(looks, 6);
    EXPECT_EQ(h.crash.hits.at("before_cancel"), 1u);
    EXPECT_THAT(Committed(fresh.file).query("SELECT status FROM execution"),
                ElementsAre("cancelled"));
  }
}

// Inside a parent's drive, a cancel of the parent ends the child's drive where
// it stands, and the parent is cancelled; a cancel of the child cancels the
// child alone, and the parent waits on it as on any cancelled child.
TEST_F(RuntimeTest, ACancelAskedOfAParentOrItsChildDuringTheirDrive) {
  const std::string kid = "child:e1:invoke:2";
  for (const std::string& asked : {std::string("e1"), kid}) {
    SCOPED_TRACE(asked);
    FreshHost fresh;
    auto& h = fresh.host;
    h.child_programs["kid"] = fixture("effect_loop");
    int looks = 0;
    h.cancel_asked = [&](std::string_view id) { return id == asked && ++looks > 3; };
    const bool parent = asked == "e1";
    EXPECT_EQ(shown(start_execution_with_args(h, fixture("parent"), "e1", {Value::number(5)})),
              parent ? "cancelled" : "suspended");
    EXPECT_THAT(Committed(fresh.file).query("SELECT id, status FROM execution ORDER BY id"),
                ElementsAre(kid + (parent ? "|running" : "|cancelled"),
                            std::string("e1|") + (parent ? "cancelled" : "suspended")));
  }
}

// A child's effects run for the child: its own id and the program it was
// invoked as, within its parent's drive and in a drive of its own.
TEST_F(RuntimeTest, AChildsEffectsRunForTheChild) {
  host.payload_armed = false;
  host.child_programs["kid"] = fixture("child_effect");
  EXPECT_EQ(start("parent", {Value::number(5)}), R"(completed {"t":"string","v":"r-kid-effect"})");
  EXPECT_THAT(calls.invoked_as, ElementsAre(std::pair<const std::string, std::string>(
                                    "child:e1:invoke:2", "kid")));

  host.child_programs["kid"] = fixture("two_effects");
  calls.fail_with = "effect server down";
  calls.fail_key = "second";
  ASSERT_TRUE(host.store.create_execution("p2", "fx-parent"));
  EXPECT_EQ(resume("p2"), "error: effect server down");
  calls.fail_with.reset();
  EXPECT_EQ(resume("child:p2:invoke:2"), R"(completed {"t":"string","v":"r-second"})");
  EXPECT_EQ(calls.invoked_as["child:p2:invoke:2"], "kid");
  EXPECT_EQ(calls.by_key["child:p2:invoke:2|second"], 2);
}

TEST_F(RuntimeTest, RestoreIsTraced) {
  host.payload_armed = false;
  EXPECT_EQ(start("wait"), "suspended");
  std::vector<trace::HostTraceEvent> events;
  host.set_trace([&events](trace::HostTraceEvent event) { events.push_back(std::move(event)); });
  host.trace_bodies = true;
  EXPECT_EQ(resume(), "suspended");
  const auto stored = committed.query("SELECT revision, body FROM checkpoint").at(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, trace::Kind::Restore);
  EXPECT_EQ(std::to_string(*events[0].revision) + "|" + *events[0].body, stored);
  EXPECT_EQ(events[0].bytes, events[0].body->size());
}

// A drive crashed at every point and pass a clean run of it reaches, then
// recovered on the same host and on a newly opened one: the recovery reaches
// the clean run's outcome, runs no completed effect again and leaves the
// effect and event rows as the clean run does.
struct Probed {
  using Drive = std::function<std::expected<RunResult, HostError>(SqliteHost&)>;
  std::string name;
  Setup setup;    // every host, before anything
  Setup prepare;  // the fresh database, once
  Drive before;   // run unarmed before the drive that is crashed
  Drive act;      // the drive crashed
  Drive recover;  // after the crash
  // The whole outcome (result, revision and checkpoint) must be the clean
  // run's, or its status alone when recovery may take another road to it.
  bool whole = true;
  // An effect whose every call fails with a provider error.
  std::optional<std::string> down = std::nullopt;
};

Probed::Drive starts(std::string artifact, std::vector<Value> args = {}) {
  return [=](SqliteHost& h) { return start_execution_with_args(h, fixture(artifact), "e1", args); };
}
const Probed::Drive resumes = [](SqliteHost& h) { return resume_execution(h, std::nullopt, "e1"); };
const Probed::Drive cancels = [](SqliteHost& h) { return cancel_execution(h, "e1"); };

std::string outcome(const std::expected<RunResult, HostError>& run, bool whole) {
  if (!run || !whole) return shown(run);
  return shown(run) + " @" + std::to_string(run->revision) + " " + run->checkpoint.value_or("");
}

std::vector<Probed> probed() {
  const Setup kitchen = [](SqliteHost& h) {
    h.payload_armed = false;
    h.child_programs["kid"] = fixture("child_effect");
  };
  const Setup events = [](SqliteHost& h) {
    for (const auto& [name, payload] :
         {std::pair{"approve", "yes"}, {"approve", "again"}, {"ship", "now"}}) {
      ASSERT_TRUE(h.store.enqueue_event("e1", name, json(text(payload))));
    }
  };
  const Probed::Drive none = [](SqliteHost&) -> std::expected<RunResult, HostError> {
    return RunResult{};
  };
  // Cancels asked of e1 from its sixth look on, during the drive crashed.
  const Probed::Drive asked_during = [](SqliteHost& h) {
    auto looks = std::make_shared<int>(0);
    h.cancel_asked = [looks](std::string_view id) { return id == "e1" && ++*looks > 5; };
    auto run = start_execution_with_args(h, fixture("sleep_loop"), "e1", {});
    h.cancel_asked = nullptr;
    return run;
  };
  return {
      {"kitchen sink", kitchen, events, none,
       starts("kitchen_sink", {Value::object({{"amount", Value::number(3)}})}), resumes},
      // The failure stored after an engine error, with and without a
      // checkpoint before it, and in a child.
      {"engine error", nothing, nothing, none, starts("engine_error"), resumes},
      {"engine error at the start", nothing, nothing, none, starts("py_param"), resumes},
      {"engine error in a child", child("budget"), nothing, none,
       starts("parent", {Value::number(5)}), resumes},
      // The cancel applied at the last checkpoint after a host error, with and
      // without a checkpoint.
      {"cancel of a failing drive", nothing, nothing, starts("two_effects"), cancels, cancels, true,
       "second"},
      {"cancel before the first checkpoint", nothing, nothing, starts("effect", {Value::null()}),
       cancels, cancels, true, "charge"},
      // A cancel asked during the drive; the recovery is the cancel's own drive.
      {"cancel asked during a drive", nothing, nothing, none, asked_during, cancels, false},
  };
}

TEST(CrashMatrix, EveryCrashPointRecovers) {
  for (const Probed& p : probed()) {
    SCOPED_TRACE(p.name);
    const auto failing = [&p](Calls& calls) {
      if (!p.down) return;
      calls.fail_with = "effect server down";
      calls.fail_key = p.down;
    };
    const auto open = [&](const std::string& path, Calls& calls) {
      SqliteHost h = open_host(path, "e1");
      h.set_effect_provider(provider(calls));
      p.setup(h);
      return h;
    };

    TempDir baseline_dir;
    const std::string baseline_path = baseline_dir.file("engine.db");
    Calls baseline_calls;
    failing(baseline_calls);
    SqliteHost baseline_host = open(baseline_path, baseline_calls);
    p.prepare(baseline_host);
    (void)p.before(baseline_host);
    baseline_host.crash.hits.clear();
    const std::string baseline = outcome(p.act(baseline_host), p.whole);
    ASSERT_FALSE(baseline.starts_with("error")) << baseline;
    Committed clean(baseline_path);
    const auto effects_sql = "SELECT execution_id, key, status FROM effect ORDER BY 1, 2";
    const auto events_sql = "SELECT name, consumed FROM event ORDER BY id";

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
          failing(calls);
          std::optional<SqliteHost> host = open(path, calls);
          p.prepare(*host);
          (void)p.before(*host);
          host->crash.hits.clear();
          host->crash.target = target;
          EXPECT_EQ(outcome(p.act(*host), p.whole), "error: crashed at " + point);

          if (same_host) {
            host->crash.target.reset();
          } else {
            host.reset();
            host.emplace(open(path, calls));
          }
          EXPECT_EQ(outcome(p.recover(*host), p.whole), baseline);
          // An effect that failed (flaky, or the one that is down) is no
          // journal hit: it runs again when the crash came before the
          // checkpoint that follows it.
          int extra_completed = 0;
          for (const auto& [key, count] : calls.by_key) {
            EXPECT_LE(count, baseline_calls.by_key[key] + 1) << key;
            const bool fails = key.ends_with("|flaky") ||
                               (calls.fail_key && key.ends_with("|" + *calls.fail_key));
            if (!fails) extra_completed += count - baseline_calls.by_key[key];
          }
          EXPECT_LE(extra_completed, between ? 1 : 0);
          EXPECT_GE(calls.total - baseline_calls.total, between ? 1 : 0);
          Committed recovered(path);
          EXPECT_EQ(recovered.query(effects_sql), clean.query(effects_sql));
          EXPECT_EQ(recovered.query(events_sql), clean.query(events_sql));
          EXPECT_THAT(recovered.query("PRAGMA integrity_check"), ElementsAre("ok"));
          ++probes;
        }
      }
    }
    EXPECT_GE(probes, p.name == "kitchen sink" ? 40u : 4u);
  }
}

}  // namespace
}  // namespace nrx_host_sqlite::runtime
