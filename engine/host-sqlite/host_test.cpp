/*
 * Tests of SqliteHost that build requests with small helpers, send them through handle, and
 * compare the answer as short text produced by shown. Each test then checks what reached the
 * database file through a Committed reader, along with the provider calls, trace events and crash
 * hit counts it expects. HostTest opens a host on a fresh temporary file for execution e1, with a
 * provider and trace sink that record into the fixture. The table-driven tests open a fresh host
 * for each case instead. A checkpoint always needs stage_continuation first and a
 * PersistCheckpoint request second.
 */
#include "engine/host-sqlite/host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "engine/host-sqlite/test_support.hpp"
#include "engine/state/json.hpp"

namespace nrx_host_sqlite {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace test;
using Request = HostRequest;
using Response = HostResponse;

// Child artifact whose envelope hash "hc" reappears as the artifact row and as the child row's
// hash column once a checkpoint stores the child.
constexpr std::string_view kChildArtifact = R"({"envelope":{"artifact_hash":"hc"},"program":{}})";

// A checkpoint request for the given revision; every test uses the same fixed values for the other
// fields.
Request persist(std::uint64_t revision) {
  return Request{Request::PersistCheckpoint{revision, 0, std::nullopt, false, true}};
}
// The effect id is "e1:" plus the key, so it lines up with execution e1; errors name it, as in
// "effect e1:charge input mismatch".
Request run(std::string key, Value input) {
  return Request{Request::RunEffect{key, "e1:" + key, std::move(input)}};
}
// Uses the same id form as run so it names the row that run started; without that row the host
// answers "effect charge was not started". The outcome defaults to Completed.
Request record(
    std::string key, std::optional<Value> result,
    nrx_core::protocol::EffectOutcome outcome = nrx_core::protocol::EffectOutcome::Completed) {
  return Request{Request::PersistEffect{{key, "e1:" + key, std::move(result), outcome}}};
}
// A timer with no branch is stored with an empty branch column, as in "timer|e1||5|pending".
Request timer(std::optional<std::string> branch, std::uint64_t wake_at_ms) {
  return Request{Request::RegisterTimer{std::move(branch), wake_at_ms}};
}
Request wait(std::string id, std::string name) {
  return Request{Request::RegisterWait{{std::move(id), std::move(name), std::nullopt}}};
}
// The invoke id and child execution id are fixed; one row case switches execution_id to
// "child:e1:invoke:4" so the host serves that child.
Request child(std::string program, std::vector<Value> args) {
  return Request{Request::CreateChild{
      {"e1:invoke:4", "child:e1:invoke:4", std::move(program), std::move(args)}}};
}

// Amount 3 is stored as {"t":"object","v":{"amount":{"t":"number","v":3}}} in the effect row's
// input column.
Value input_amount(double amount) { return Value::object({{"amount", Value::number(amount)}}); }

// A continuation of execution e1 in the given status.
Continuation continuation(ExecutionStatus status, std::optional<Value> result = std::nullopt) {
  auto c = Continuation::start("e1", "h1", 1, "ts.subset.v1", 0, 1);
  c.status = status;
  c.result = std::move(result);
  return c;
}

// Turns an answer into one comparable string: an error becomes "error: " plus its display, an
// effect result its value JSON, an effect failure its message, and a persist confirmation its
// revision; any other response, such as "ack" or "artifact", becomes its name.
std::string shown(const std::expected<Response, HostError>& response) {
  if (!response) return "error: " + response.error().display();
  if (const auto* value = response->get_if<Response::EffectResult>()) {
    return "effect_result " + json(value->value);
  }
  if (const auto* failed = response->get_if<Response::EffectFailed>()) {
    return "effect_failed " + failed->message;
  }
  if (const auto* confirmed = response->get_if<Response::PersistConfirmed>()) {
    return "persist_confirmed " + std::to_string(confirmed->revision);
  }
  return std::string(response->name());
}

std::string send(SqliteHost& host, Request request) {
  return shown(host.handle(std::move(request)));
}

// Stages first and then persists, the order the host requires; a staging error comes back as text
// and no persist is sent.
std::string checkpoint(SqliteHost& host, ExecutionStatus status, std::uint64_t revision,
                       std::optional<Value> result = std::nullopt) {
  auto staged = host.stage_continuation(continuation(status, std::move(result)));
  if (!staged) return "error: " + staged.error().display();
  return send(host, persist(revision));
}

class HostTest : public ::testing::Test {
 public:
  HostTest() {
    // Each call is logged as "key json(input)", so tests can count real provider runs apart from
    // journal hits and canned results; it fails with provider_error when set and returns
    // provider_result otherwise.
    host.set_effect_provider(
        [this](std::string_view key, const Value& input,
               const EffectCaller&) -> std::expected<Value, HostError> {
          calls.push_back(std::string(key) + " " + json(input));
          if (provider_error) return std::unexpected(HostError{*provider_error});
          return provider_result;
        });
    // Keeps every trace event in the order it was emitted so tests can index them.
    host.set_trace([this](trace::HostTraceEvent event) { traces.push_back(std::move(event)); });
  }

  std::string handle(Request request) { return send(host, std::move(request)); }
  std::string checkpoint(ExecutionStatus status, std::uint64_t revision,
                         std::optional<Value> result = std::nullopt) {
    return nrx_host_sqlite::checkpoint(host, status, revision, std::move(result));
  }

  // Members are initialised in declaration order: the directory exists before path names a file in
  // it, the host opens that file, and committed reads the same file afterwards.
  TempDir dir;
  std::string path = dir.file("engine.db");
  SqliteHost host = open_host(path, "e1");
  Committed committed{path};
  std::vector<std::string> calls;
  std::vector<trace::HostTraceEvent> traces;
  Value provider_result = Value::string("done");
  std::optional<std::string> provider_error;
};

// Checks a fresh host's defaults, WAL journal mode, synchronous level 2, foreign keys on, and the
// nine engine tables (sqlite_sequence excluded).
TEST_F(HostTest, OpensWithItsDefaultsOnAFileWithTheEngineSchema) {
  EXPECT_EQ(host.execution_id, "e1");
  EXPECT_TRUE(host.payload_armed);
  EXPECT_FALSE(host.cancel_requested);
  EXPECT_FALSE(host.trace_bodies);
  EXPECT_FALSE(host.crash.target);
  EXPECT_THAT(rows(host.store.conn(), "PRAGMA journal_mode"), ElementsAre("wal"));
  EXPECT_THAT(rows(host.store.conn(), "PRAGMA synchronous"), ElementsAre("2"));
  EXPECT_THAT(rows(host.store.conn(), "PRAGMA foreign_keys"), ElementsAre("1"));
  EXPECT_THAT(committed.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> "
                              "'sqlite_sequence' ORDER BY name"),
              ElementsAre("artifact", "checkpoint", "child", "effect", "event", "execution",
                          "execution_args", "timer", "wait"));
}

// Opening under a regular file cannot create the database, and the error display carries the
// underlying message text.
TEST_F(HostTest, OpenFailureIsAHostError) {
  std::ofstream(dir.file("plain")) << "x";
  auto opened = SqliteHost::open(dir.file("plain") + "/engine.db", "e1");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "Not a directory");
}

struct RowsCase {
  std::string name;
  std::function<void(SqliteHost&)> requests;
  std::vector<std::string> expected;
};

// Each case runs on its own file. A canned result for charge keeps run_effect away from any
// provider, and greet maps to kChildArtifact. Expected rows are every committed row, rendered as
// "table|column|..." with NULL for missing values.
TEST(HostRows, EachRequestLeavesExactlyItsRows) {
  // 2^63 - 1 = 9223372036854775807 is the largest wake time stored; the case with 2^63, one more,
  // leaves no timer row at all.
  const std::string big = std::to_string((std::uint64_t{1} << 63) - 1);
  const std::vector<RowsCase> cases = {
      {"timer outside a group",
       [](SqliteHost& h) { send(h, timer(std::nullopt, 5)); },
       {"timer|e1||5|pending"}},
      {"timer registered again takes the new time and is pending again",
       [](SqliteHost& h) {
         send(h, timer(std::nullopt, 5));
         // Changes the timer row directly in the store, so the second registration must reset both
         // the time (to 9) and the pending status.
         ASSERT_TRUE(h.store.write_timer("e1", ""));
         send(h, timer(std::nullopt, 9));
       },
       {"timer|e1||9|pending"}},
      {"timer of a branch at the largest wake time",
       [](SqliteHost& h) { send(h, timer("e1:3:0:1", (std::uint64_t{1} << 63) - 1)); },
       {"timer|e1|e1:3:0:1|" + big + "|pending"}},
      {"timer past the largest wake time",
       [](SqliteHost& h) { send(h, timer(std::nullopt, std::uint64_t{1} << 63)); },
       {}},
      {"wait",
       [](SqliteHost& h) { send(h, wait("e1:approve::7", "approve")); },
       {"wait|e1:approve::7|e1|approve|pending|NULL"}},
      {"wait registered again is pending again without payload",
       [](SqliteHost& h) {
         send(h, wait("e1:approve::7", "approve"));
         // Gives the wait a payload directly in the store; registering again must bring it back to
         // pending with a NULL payload.
         ASSERT_TRUE(h.store.write_wait("e1:approve::7", R"({"t":"null"})"));
         send(h, wait("e1:approve::7", "approve"));
       },
       {"wait|e1:approve::7|e1|approve|pending|NULL"}},
      {"run_effect marks the effect started",
       [](SqliteHost& h) { send(h, run("charge", input_amount(3))); },
       {R"(effect|e1|charge|e1:charge|started|{"t":"object","v":{"amount":{"t":"number","v":3}}}|NULL)"}},
      {"persist_effect completes it",
       [](SqliteHost& h) {
         send(h, run("charge", input_amount(3)));
         send(h, record("charge", Value::number(7)));
       },
       {R"(effect|e1|charge|e1:charge|completed|{"t":"object","v":{"amount":{"t":"number","v":3}}}|{"t":"number","v":7})"}},
      {"persist_effect of a failure without result stores \"failed\"",
       [](SqliteHost& h) {
         send(h, run("charge", Value::object()));
         send(h, record("charge", std::nullopt, nrx_core::protocol::EffectOutcome::Failed));
       },
       {R"(effect|e1|charge|e1:charge|failed|{"t":"object","v":{}}|{"t":"string","v":"failed"})"}},
      {"create_child alone writes nothing",
       [](SqliteHost& h) { send(h, child("greet", {Value::number(2)})); },
       {}},
      {"checkpoint writes its row and the execution row",
       [](SqliteHost& h) {
         // The execution row exists beforehand, and the checkpoint updates it to revision 1 and
         // suspended. The cases without this call show no execution row, so a checkpoint alone
         // does not create one.
         ASSERT_TRUE(h.store.create_execution("e1", "h1"));
         checkpoint(h, ExecutionStatus::Suspended, 1);
       },
       {"execution|e1|h1|1|suspended", "checkpoint|e1|1"}},
      {"checkpoint after create_child stores the child and its artifact with it",
       [](SqliteHost& h) {
         ASSERT_TRUE(h.store.create_execution("e1", "h1"));
         // create_child only announces the child; the checkpoint that follows writes the artifact
         // and the ready child row with its arguments as a value JSON array.
         send(h, child("greet", {Value::number(2)}));
         checkpoint(h, ExecutionStatus::Suspended, 3);
       },
       {"artifact|hc", "execution|e1|h1|3|suspended", "checkpoint|e1|3",
        R"(child|e1:invoke:4|e1|child:e1:invoke:4|greet|hc|[{"t":"number","v":2}]|ready|NULL)"}},
      {"completed checkpoint of a child completes its row",
       [](SqliteHost& h) {
         send(h, child("greet", {}));
         checkpoint(h, ExecutionStatus::Suspended, 1);
         // The host now serves the child, so its completed checkpoint with result "hi" marks the
         // parent's child row completed with that result.
         h.execution_id = "child:e1:invoke:4";
         checkpoint(h, ExecutionStatus::Completed, 1, Value::string("hi"));
       },
       {"artifact|hc", "checkpoint|child:e1:invoke:4|1", "checkpoint|e1|1",
        R"(child|e1:invoke:4|e1|child:e1:invoke:4|greet|hc|[]|completed|{"t":"string","v":"hi"})"}},
      {"completed checkpoint of an execution that is no child writes no child row",
       [](SqliteHost& h) { checkpoint(h, ExecutionStatus::Completed, 1, Value::string("hi")); },
       {"checkpoint|e1|1"}},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    auto h = open_host(fresh.file("engine.db"), "e1");
    h.canned_results["charge"] = Value::string("done");
    h.child_programs["greet"] = std::string(kChildArtifact);
    c.requests(h);
    EXPECT_EQ(Committed(fresh.file("engine.db")).all(), c.expected) << c.name;
  }
}

// Both checkpoint queries return a single row, so each persist replaces the execution's checkpoint
// row rather than adding another.
TEST_F(HostTest, CheckpointBodyCarriesTheRequestRevision) {
  // Staged with revision 0, persisted as 5: the member is rewritten.
  EXPECT_EQ(checkpoint(ExecutionStatus::Runnable, 5), "persist_confirmed 5");
  auto expected = continuation(ExecutionStatus::Runnable);
  // The body the host should store is the continuation re-encoded with revision 5.
  expected.revision = 5;
  const std::string body = *nrx_state::encode::encode_continuation(expected);
  EXPECT_THAT(committed.query("SELECT revision, body FROM checkpoint"), ElementsAre("5|" + body));

  // Staged already with the request's revision: the same text.
  ASSERT_TRUE(host.stage_continuation(expected));
  EXPECT_EQ(handle(persist(5)), "persist_confirmed 5");
  EXPECT_THAT(committed.query("SELECT body FROM checkpoint"), ElementsAre(body));

  // The staged text stays for a later persist.
  EXPECT_EQ(handle(persist(6)), "persist_confirmed 6");
  expected.revision = 6;
  EXPECT_THAT(committed.query("SELECT body FROM checkpoint"),
              ElementsAre(*nrx_state::encode::encode_continuation(expected)));
}

// Nothing is committed, not even an execution or checkpoint row.
TEST_F(HostTest, PersistWithoutStagedContinuationFails) {
  EXPECT_EQ(handle(persist(1)), "error: persist requires a staged continuation");
  EXPECT_THAT(committed.all(), IsEmpty());
}

// An existing child row with the same invoke id makes the checkpoint fail on the UNIQUE
// constraint. No checkpoint row is left behind, so the checkpoint's writes are committed together
// or not at all.
TEST_F(HostTest, FailedCheckpointKeepsThePendingChildForTheNext) {
  ASSERT_TRUE(store::exec_batch(
      host.store.conn(),
      "INSERT INTO child VALUES ('e1:invoke:4', 'x', 'y', 'p', 'h', NULL, 'ready', NULL)"));
  host.child_programs["greet"] = std::string(kChildArtifact);
  EXPECT_EQ(handle(child("greet", {})), "ack");
  EXPECT_EQ(checkpoint(ExecutionStatus::Suspended, 1),
            "error: UNIQUE constraint failed: child.invoke_id");
  EXPECT_THAT(committed.query("SELECT count(*) FROM checkpoint"), ElementsAre("0"));

  // With the conflicting row gone, the retry stores the child that was still pending from before
  // the failure.
  ASSERT_TRUE(store::exec_batch(host.store.conn(), "DELETE FROM child"));
  EXPECT_EQ(checkpoint(ExecutionStatus::Suspended, 1), "persist_confirmed 1");
  EXPECT_THAT(committed.query("SELECT invoke_id, parent_execution_id FROM child"),
              ElementsAre("e1:invoke:4|e1"));
  // Consumed by the successful checkpoint.
  EXPECT_EQ(checkpoint(ExecutionStatus::Suspended, 2), "persist_confirmed 2");
}

// discard_staged drops both the announced child and the staged continuation: the bare persist
// fails, and the restaged checkpoint stores no child.
TEST_F(HostTest, DiscardedChildIsNotStored) {
  host.child_programs["greet"] = std::string(kChildArtifact);
  EXPECT_EQ(handle(child("greet", {})), "ack");
  host.discard_staged();
  EXPECT_EQ(handle(persist(1)), "error: persist requires a staged continuation");
  EXPECT_EQ(checkpoint(ExecutionStatus::Suspended, 1), "persist_confirmed 1");
  EXPECT_THAT(committed.query("SELECT count(*) FROM child"), ElementsAre("0"));
}

// Missing mapping, missing artifact_hash and malformed JSON each fail create_child, and the lower
// error text passes through unchanged.
TEST_F(HostTest, ChildRequestErrors) {
  EXPECT_EQ(handle(child("greet", {})), "error: no child artifact for `greet`");
  host.child_programs["greet"] = R"({"envelope":{}})";
  EXPECT_EQ(handle(child("greet", {})), "error: missing field `artifact_hash`");
  host.child_programs["greet"] = "{";
  EXPECT_EQ(handle(child("greet", {})), "error: expected object key");
}

// A second run with the same input is answered from the completed row even though the provider
// would now return "again"; only the first run reaches the provider.
TEST_F(HostTest, CompletedEffectWithTheSameInputIsAJournalHit) {
  EXPECT_EQ(handle(run("charge", input_amount(3))), R"(effect_result {"t":"string","v":"done"})");
  EXPECT_EQ(handle(record("charge", Value::string("done"))), "ack");
  provider_result = Value::string("again");
  EXPECT_EQ(handle(run("charge", input_amount(3))), R"(effect_result {"t":"string","v":"done"})");
  EXPECT_THAT(calls, ElementsAre(R"(charge {"t":"object","v":{"amount":{"t":"number","v":3}}})"));
  // No provider, so no point after it.
  EXPECT_EQ(host.crash.hits.at("after_effect_provider"), 1u);
  EXPECT_EQ(host.crash.hits.at("before_effect_provider"), 2u);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_FALSE(traces[0].journal_hit);
  EXPECT_TRUE(traces[1].journal_hit);
  EXPECT_EQ(traces[1].kind, trace::Kind::Effect);
  EXPECT_EQ(traces[1].effect_key, "charge");
}

// A different input against a completed row is an error, and the provider is not called for it.
TEST_F(HostTest, CompletedEffectWithOtherInputIsAMismatch) {
  handle(run("charge", input_amount(3)));
  handle(record("charge", Value::string("done")));
  EXPECT_EQ(handle(run("charge", input_amount(4))), "error: effect e1:charge input mismatch");
  EXPECT_EQ(calls.size(), 1u);
}

// A completed row whose result is NULL cannot answer a run, so the host reports it instead of
// calling the provider.
TEST_F(HostTest, CompletedRowWithoutResultIsAnError) {
  ASSERT_TRUE(store::exec_batch(host.store.conn(),
                                "INSERT INTO effect VALUES ('e1', 'charge', 'e1:charge', 'completed', "
                                "'{\"t\":\"null\"}', NULL)"));
  EXPECT_EQ(handle(run("charge", Value::null())),
            "error: effect e1:charge completed without a result");
}

// The provider's error passes through as the answer and leaves the row started with no result, so
// the next run calls the provider again (two calls).
TEST_F(HostTest, FailingProviderLeavesTheEffectStartedAndIsCalledAgain) {
  provider_error = "effect server down";
  EXPECT_EQ(handle(run("charge", input_amount(3))), "error: effect server down");
  EXPECT_THAT(committed.query("SELECT status, result FROM effect"), ElementsAre("started|NULL"));
  provider_error.reset();
  EXPECT_EQ(handle(run("charge", input_amount(3))), R"(effect_result {"t":"string","v":"done"})");
  EXPECT_EQ(calls.size(), 2u);
}

// A failed row is no journal hit: the effect goes to the provider again.
TEST_F(HostTest, FailedEffectRowRunsAgain) {
  handle(run("charge", Value::object()));
  handle(record("charge", std::nullopt, nrx_core::protocol::EffectOutcome::Failed));
  EXPECT_EQ(handle(run("charge", Value::object())), R"(effect_result {"t":"string","v":"done"})");
  EXPECT_EQ(calls.size(), 2u);
}

struct ResultCase {
  Value result;
  std::string expected;
};

// Only a string equal to "__fail__" becomes effect_failed; a longer string or the text nested in
// an array is an ordinary result.
TEST_F(HostTest, OnlyTheExactFailTextFailsTheEffect) {
  const std::vector<ResultCase> cases = {
      {Value::string("__fail__"), "effect_failed failed"},
      {Value::string("__fail__x"), R"(effect_result {"t":"string","v":"__fail__x"})"},
      {Value::array({Value::string("__fail__")}),
       R"(effect_result {"t":"array","v":[{"t":"string","v":"__fail__"}]})"},
  };
  for (const auto& c : cases) {
    provider_result = c.result;
    EXPECT_EQ(handle(run("k", Value::object())), c.expected) << c.expected;
  }
  // A failure passes no point after the provider, yet is traced.
  EXPECT_EQ(host.crash.hits.at("after_effect_provider"), 2u);
  EXPECT_EQ(traces.size(), 3u);
}

// A canned value answers every run and stays in the map; the fail text works there too, and the
// provider is never called.
TEST_F(HostTest, CannedResultAnswersEveryRunWithoutTheProvider) {
  host.canned_results["charge"] = Value::number(1);
  EXPECT_EQ(handle(run("charge", Value::object())), R"(effect_result {"t":"number","v":1})");
  EXPECT_EQ(handle(run("charge", Value::object())), R"(effect_result {"t":"number","v":1})");
  host.canned_results["charge"] = Value::string("__fail__");
  EXPECT_EQ(handle(run("charge", Value::object())), "effect_failed failed");
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_TRUE(host.canned_results.contains("charge"));
}

// Replaces the recording provider with an empty one, so no provider and no canned result remain.
TEST_F(HostTest, EffectWithoutProviderOrCannedResultFails) {
  host.set_effect_provider(nullptr);
  EXPECT_EQ(handle(run("charge", Value::object())), "error: no effect for `charge`");
}

TEST_F(HostTest, PersistOfAnEffectThatNeverStartedFails) {
  EXPECT_EQ(handle(record("charge", Value::null())), "error: effect charge was not started");
}

TEST_F(HostTest, FetchArtifact) {
  ASSERT_TRUE(host.store.write_artifact("h1", "{}"));
  EXPECT_EQ(handle(Request{Request::FetchArtifact{"h1"}}), "artifact");
  EXPECT_EQ(handle(Request{Request::FetchArtifact{"h2"}}), "error: missing artifact `h2`");
}

// Only the second checkpoint, taken after trace_bodies is set, carries its body, and bytes equals
// that body's length. The single checkpoint row holds the later body.
TEST_F(HostTest, CheckpointTraceEvents) {
  EXPECT_EQ(checkpoint(ExecutionStatus::Suspended, 1), "persist_confirmed 1");
  host.trace_bodies = true;
  EXPECT_EQ(checkpoint(ExecutionStatus::Runnable, 2), "persist_confirmed 2");
  ASSERT_EQ(traces.size(), 2u);
  const auto body = committed.query("SELECT body FROM checkpoint");
  for (const auto& event : traces) EXPECT_EQ(event.kind, trace::Kind::Checkpoint);
  EXPECT_EQ(traces[0].revision, 1u);
  EXPECT_TRUE(traces[0].suspended);
  EXPECT_FALSE(traces[0].body);
  EXPECT_EQ(traces[1].revision, 2u);
  EXPECT_FALSE(traces[1].suspended);
  EXPECT_EQ(traces[1].body, body.at(0));
  EXPECT_EQ(traces[1].bytes, body.at(0).size());
}

// One armed target with the step pattern and row differences it must produce.
struct CrashCase {
  std::string target;
  std::string fired;  // one character per step: 'x' crashed there, '.' did not
  // Rows of a run without target that this run lacks ("-") or has instead ("+").
  std::vector<std::string> differences;
};

// The same nine requests with each target armed throughout: the crash comes
// exactly where the target names, and what was written before it stays.
TEST(HostCrash, EveryCrashTargetFormFiresWhereItNames) {
  using Answer = std::expected<Response, HostError>;
  // Every checkpoint step stages and then persists, so a staging failure would show up as that
  // step's answer.
  const auto stage_and_persist = [](ExecutionStatus status, std::uint64_t revision) {
    return [=](SqliteHost& h) -> Answer {
      if (auto staged = h.stage_continuation(continuation(status)); !staged)
        return std::unexpected(staged.error());
      return h.handle(persist(revision));
    };
  };
  const auto send = [](Request request) {
    return [=](SqliteHost& h) -> Answer { return h.handle(request); };
  };
  const std::vector<std::function<Answer(SqliteHost&)>> steps = {
      stage_and_persist(ExecutionStatus::Suspended, 1),
      send(run("charge", Value::object())),
      send(record("charge", Value::number(1))),
      send(run("refund", Value::object())),
      send(record("refund", Value::number(2))),
      stage_and_persist(ExecutionStatus::Runnable, 2),
      send(timer(std::nullopt, 1)),
      send(wait("w", "approve")),
      send(child("greet", {})),
  };
  // Runs all nine steps on a fresh file with the target armed throughout and records, for each
  // step, whether it crashed.
  const auto run_all = [&](std::optional<std::string> target, std::string& fired) {
    TempDir fresh;
    auto h = open_host(fresh.file("engine.db"), "e1");
    h.canned_results = {{"charge", Value::number(1)}, {"refund", Value::number(2)}};
    h.child_programs["greet"] = std::string(kChildArtifact);
    h.crash.target = target;
    for (const auto& step : steps) {
      auto answer = step(h);
      const bool crashed = !answer && answer.error().display().starts_with("crashed at ");
      if (crashed) {
        // The message names only the point before any ':' qualifier, so
        // "after_persist_effect:refund" gives "crashed at after_persist_effect".
        EXPECT_EQ(answer.error().display(), "crashed at " + target->substr(0, target->find(':')));
      }
      fired += crashed ? 'x' : '.';
    }
    return Committed(fresh.file("engine.db")).all();
  };
  std::string none;
  // The run with no target is the baseline every case is compared against; none of its steps
  // crash.
  const auto clean = run_all(std::nullopt, none);
  ASSERT_EQ(none, ".........");

  const std::string charge = R"(effect|e1|charge|e1:charge|)";
  const std::string refund = R"(effect|e1|refund|e1:refund|)";
  const std::string no_input = R"({"t":"object","v":{}}|)";
  // From these cases, ":2" fires at the second pass of the point and ":refund" at the effect with
  // that key. after_wait_checkpoint fires at the suspended checkpoint of step one and not at the
  // runnable one of step six. Crashes after a write keep that row, while crashes before one lose
  // it, or leave effects started.
  const std::vector<CrashCase> cases = {
      {"before_persist_checkpoint", "x....x...", {"-checkpoint|e1|2"}},
      {"after_persist_checkpoint", "x....x...", {}},
      {"after_persist_checkpoint:2", ".....x...", {}},
      {"after_wait_checkpoint", "x........", {}},
      {"before_effect_provider",
       ".x.x.....",
       {"-" + charge + "completed|" + no_input + R"({"t":"number","v":1})",
        "-" + refund + "completed|" + no_input + R"({"t":"number","v":2})"}},
      {"after_effect_provider:2", "...x.....", {}},
      {"before_persist_effect",
       "..x.x....",
       {"-" + charge + "completed|" + no_input + R"({"t":"number","v":1})",
        "-" + refund + "completed|" + no_input + R"({"t":"number","v":2})",
        "+" + charge + "started|" + no_input + "NULL",
        "+" + refund + "started|" + no_input + "NULL"}},
      {"after_persist_effect:refund", "....x....", {}},
      {"after_persist_effect:2", "....x....", {}},
      {"after_register_timer", "......x..", {}},
      {"after_register_wait:1", ".......x.", {}},
      {"after_create_child", "........x", {}},
      {"after_nothing", ".........", {}},
  };
  for (const auto& c : cases) {
    std::string fired;
    const auto rows = run_all(c.target, fired);
    std::vector<std::string> differences;
    // Rows of the baseline that are missing from this run are marked "-", and rows only this run
    // has are marked "+"; both keep the baseline's order.
    for (const auto& row : clean) {
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) differences.push_back("-" + row);
    }
    for (const auto& row : rows) {
      if (std::find(clean.begin(), clean.end(), row) == clean.end())
        differences.push_back("+" + row);
    }
    EXPECT_EQ(fired, c.fired) << c.target;
    EXPECT_EQ(differences, c.differences) << c.target;
  }
}

}  // namespace
}  // namespace nrx_host_sqlite
