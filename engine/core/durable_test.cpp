// Durable operations outside concurrent groups: the requests each one makes,
// the answers and wakes that move it on, cancellation, and the checkpoints.
// Every scripted run also resumes from each of its checkpoints and must go on
// as the live run did.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/core/test_support.hpp"

namespace nrx_core::test {
namespace {

using nrx_state::continuation::ExecutionStatus;
using Lines = std::vector<std::string>;

// Wraps one key and value in a heap-free object value, so expected texts such as {"id":[7]} or
// {"ok":true} show a nested result coming back out of the engine.
Value obj(std::string key, Value value) {
  Value::Object members;
  members.emplace(std::move(key), std::move(value));
  return Value::object(std::move(members));
}

// The first request `code` makes.
std::string first_request(const FunctionBuilder& code) {
  auto engine = start(program(code));
  if (!engine) return "start failed";
  auto outcome = engine->run_until_host(kDriverBudget);
  const auto* request = outcome.get_if<EngineOutcome::Request>();
  // When the run stops for anything but a request, such as an operand error that fails the step,
  // the outcome's own text is returned, so a failing expectation shows the reason rather than an
  // empty string.
  return request ? show(request->request) : show(outcome);
}

TEST(Effect, SucceedsInThreeRoundTrips) {
  auto code = FunctionBuilder().num(5).str("charge").effect(true).ret();
  // The result is pushed and the pc moved past the Effect before persist_effect is issued, so the
  // record carries the exported top of stack; the ack to that record queues checkpoint 1, and the
  // return queues checkpoint 2.
  Transcript t = drive_and_resume(
      program(code), {{"run_effect", HostResponse::effect_result(obj("id", Value::array({Value::number(7)})))},
                      {"persist_effect", HostResponse::ack()},
                      confirm(1),
                      confirm(2)});
  EXPECT_EQ(t.lines, (Lines{"run_effect run1:charge 5", "persist_effect run1:charge completed {\"id\":[7]}",
                            "persist_checkpoint 1", "persist_checkpoint 2"}));
  EXPECT_EQ(show(t.outcome), "completed {\"id\":[7]}");
}

TEST(Effect, InputIsExportedWherePossible) {
  struct Row {
    std::string name;
    FunctionBuilder code;
    std::string request;
  };
  // Without input the engine sends an empty object. A heap object is turned into a self-contained
  // tree. An array pushed into itself cannot become a tree, so the value goes as it stands, a
  // reference to cell 0.
  const Row rows[] = {
      {"no input is an empty object", FunctionBuilder().str("k").effect().ret(), "run_effect run1:k {}"},
      {"a heap object leaves as a tree",
       FunctionBuilder().new_object().num(1).set_prop("a").str("k").effect(true).ret(), "run_effect run1:k {\"a\":1}"},
      {"a cycle is sent as the reference itself",
       FunctionBuilder().new_array().store(0).load(0).load(0).array_push().pop().load(0).str("k").effect(true).ret(),
       "run_effect run1:k ref 0"},
  };
  for (const Row& row : rows) EXPECT_EQ(first_request(row.code), row.request) << row.name;
}

TEST(Effect, FailureIsRecordedThenThrown) {
  struct Row {
    std::string name;
    FunctionBuilder code;
    Lines lines;
    std::string outcome;
  };
  FunctionBuilder in_try;
  Label handler = in_try.forward();
  // The handler just returns whatever reached it, so the outcome shows the message that
  // answer_persist_effect throws once the failure record is acknowledged.
  in_try.push_try(handler).str("charge").effect().pop_try().ret().place(handler).ret();
  const Row rows[] = {
      {"uncaught, the execution fails with the message",
       FunctionBuilder().str("charge").effect().ret(),
       {"run_effect run1:charge {}", "persist_effect run1:charge failed \"declined\"", "persist_checkpoint 1"},
       "failed: declined"},
      {"inside try, the handler receives the message",
       in_try,
       {"run_effect run1:charge {}", "persist_effect run1:charge failed \"declined\"", "persist_checkpoint 1"},
       "completed \"declined\""},
  };
  for (const Row& row : rows) {
    // The failure travels in two steps: the run_effect answer only records it as a failed
    // persist_effect, and the throw happens on that record's ack. In both rows only one checkpoint
    // follows, the final one.
    Transcript t = drive_and_resume(
        program(row.code),
        {{"run_effect", HostResponse::effect_failed("declined")}, {"persist_effect", HostResponse::ack()}, confirm(1)});
    EXPECT_EQ(t.lines, row.lines) << row.name;
    EXPECT_EQ(show(t.outcome), row.outcome) << row.name;
  }
}

TEST(Effect, OperandErrorsFailTheStep) {
  struct Row {
    std::string name;
    FunctionBuilder code;
    std::string outcome;
  };
  // A wrong-kind operand reports function 0 at pc 0 whatever its real position, so all four rows
  // share this text.
  const std::string wrong_kind = "failed: unknown instruction in function 0 at pc 0";
  const Row rows[] = {
      {"effect key is a number", FunctionBuilder().num(1).effect().ret(), wrong_kind},
      {"sleep time is a string", FunctionBuilder().str("soon").sleep().ret(), wrong_kind},
      {"event name is null", FunctionBuilder().null().wait_for_event().ret(), wrong_kind},
      {"program name is a number", FunctionBuilder().num(3).invoke().ret(), wrong_kind},
      {"effect without a key", FunctionBuilder().effect().ret(), "failed: operand stack underflow"},
      {"effect input missing", FunctionBuilder().str("k").effect(true).ret(), "failed: operand stack underflow"},
      {"invoke arguments missing", FunctionBuilder().num(1).str("p").invoke(2).ret(),
       "failed: operand stack underflow"},
  };
  // The underflow rows pop the key first, then find nothing left for the input or for the second
  // of two arguments.
  for (const Row& row : rows) EXPECT_EQ(run(program(row.code)), row.outcome) << row.name;
}

TEST(Sleep, WakeTimeIsSaturatedToWholeMilliseconds) {
  struct Row {
    double operand;
    std::uint64_t wake_at;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Anything not above zero, including NaN, -0.0 and -infinity, gives 0; fractions are cut, so
  // 0.999 gives 0. The literal 9007199254740993.0 already rounds to 9007199254740992 as a double.
  // The largest double below 2^64 passes through exactly, while 2^64 and infinity saturate to the
  // largest u64.
  const Row rows[] = {
      {-5, 0},
      {std::nan(""), 0},
      {-0.0, 0},
      {-INFINITY, 0},
      {1.5, 1},
      {0.999, 0},
      {9007199254740993.0, 9007199254740992},
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, kMax},                   // 2^64
      {INFINITY, kMax},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(first_request(FunctionBuilder().num(row.operand).sleep().ret()),
              "register_timer " + std::to_string(row.wake_at))
        << row.operand;
  }
}

// Sleep, WaitForEvent and Invoke: a registration, a checkpoint of the
// suspended execution, and another checkpoint once the wake is applied.
TEST(Waits, RegisterSuspendThenWake) {
  struct Row {
    std::string name;
    FunctionBuilder code;
    std::string registration;
    HostResponse wake;
    std::string outcome;
  };
  const Row rows[] = {
      {"sleep", FunctionBuilder().num(1500).sleep().ret(), "register_timer 1500", HostResponse::timer_fired(),
       "completed undefined"},
      {"wait for an event", FunctionBuilder().str("approve").wait_for_event().ret(),
       "register_wait run1:approve::1 approve", HostResponse::event_payload(obj("ok", Value::boolean(true))),
       "completed {\"ok\":true}"},
      {"invoke a child", FunctionBuilder().new_object().num(1).set_prop("n").str("billing").invoke(1).ret(),
       "create_child run1:invoke:4 child:run1:invoke:4 billing [{\"n\":1}]",
       HostResponse::child_result(Value::number(42)), "completed 42"},
  };
  for (const Row& row : rows) {
    // The script is keyed by request name, which is the first word of the expected registration
    // line.
    std::string registration_name = row.registration.substr(0, row.registration.find(' '));
    Transcript t = drive_and_resume(
        program(row.code),
        {{registration_name, HostResponse::ack()}, confirm(1), wake(row.wake), confirm(2), confirm(3)});
    EXPECT_EQ(t.lines, (Lines{row.registration, "persist_checkpoint 1", "suspended", "persist_checkpoint 2",
                              "persist_checkpoint 3"}))
        << row.name;
    EXPECT_EQ(show(t.outcome), row.outcome) << row.name;
    // The suspended checkpoint records what is awaited.
    ASSERT_FALSE(t.checkpoints.empty());
    // Checkpoint 0 is the one taken while suspended.
    auto suspended = nrx_state::encode::decode_continuation(t.checkpoints[0].body);
    ASSERT_TRUE(suspended) << row.name;
    EXPECT_EQ(suspended->status, ExecutionStatus::Suspended) << row.name;
    EXPECT_TRUE(suspended->pending) << row.name;
    // The checkpoint after the wake is a delta against the confirmed one.
    const auto& after_wake = *t.requests[2].get_if<HostRequest::PersistCheckpoint>();
    EXPECT_TRUE(after_wake.is_delta) << row.name;
    EXPECT_EQ(after_wake.base_revision, 1u) << row.name;
  }
}

// An Invoke run again at one position makes a new child each time: the first
// keeps the plain id, later ones add the number of earlier invocations there.
TEST(Invoke, RepeatedAtOnePositionMakesDistinctChildren) {
  FunctionBuilder f;
  f.num(0).store(0);
  Label loop = f.label();
  // Local 0 counts invocations; the jump goes back to the Invoke at pc 3 while the count is below
  // 3, so the same site runs three times.
  f.str("billing").invoke().pop().load(0).num(1).add().store(0).load(0).num(3).lt().jump_if_true(loop);
  f.load(0).ret();
  std::vector<Exchange> script;
  // Each pass makes a child, confirms the suspended checkpoint 2i+1, wakes with the child's result
  // and confirms 2i+2; for i = 2 these are revisions 5 and 6, and 7 is the checkpoint at
  // completion.
  for (std::uint64_t i = 0; i < 3; ++i) {
    script.push_back({"create_child", HostResponse::ack()});
    script.push_back(confirm(2 * i + 1));
    script.push_back(wake(HostResponse::child_result(Value::number(static_cast<double>(i)))));
    script.push_back(confirm(2 * i + 2));
  }
  script.push_back(confirm(7));
  auto artifact = program(f);
  Transcript t = drive_and_resume(artifact, script);
  Lines children;
  for (const auto& line : t.lines) {
    if (line.starts_with("create_child")) children.push_back(line);
  }
  // Each child_result wake advances the re-entry count at pc 3, so the second and third ids add 1
  // and 2 to the plain one.
  EXPECT_EQ(children, (Lines{"create_child run1:invoke:3 child:run1:invoke:3 billing []",
                             "create_child run1:invoke:3:1 child:run1:invoke:3:1 billing []",
                             "create_child run1:invoke:3:2 child:run1:invoke:3:2 billing []"}));
  EXPECT_EQ(show(t.outcome), "completed 3");
}

TEST(Cancel, IsTakenInEveryStatus) {
  struct Row {
    std::string name;
    FunctionBuilder code;
    bool cancel_first;
    std::uint32_t budget;
    std::vector<Exchange> script;
    Lines lines;
  };
  const HostResponse cancel = HostResponse::cancel();
  // Rows with cancel_first send the cancel before anything runs; the others send it as the answer
  // to whatever the run stopped on, including a final status, and each row still ends with one
  // more checkpoint.
  const Row rows[] = {
      {"runnable", FunctionBuilder().num(7).ret(), true, kDriverBudget, {confirm(1)}, {"persist_checkpoint 1"}},
      {"running",
       FunctionBuilder().nop().nop().num(7).ret(),
       false,
       1,
       {{"budget exhausted", cancel}, confirm(1)},
       {"budget exhausted", "persist_checkpoint 1"}},
      {"suspended",
       FunctionBuilder().str("approve").wait_for_event().ret(),
       false,
       kDriverBudget,
       {{"register_wait", HostResponse::ack()}, confirm(1), wake(cancel), confirm(2)},
       {"register_wait run1:approve::1 approve", "persist_checkpoint 1", "suspended", "persist_checkpoint 2"}},
      {"completed",
       FunctionBuilder().num(7).ret(),
       false,
       kDriverBudget,
       {confirm(1), {"completed 7", cancel}, confirm(2)},
       {"persist_checkpoint 1", "completed 7", "persist_checkpoint 2"}},
      {"failed",
       FunctionBuilder().str("boom").throw_(),
       false,
       kDriverBudget,
       {confirm(1), {"failed: boom", cancel}, confirm(2)},
       {"persist_checkpoint 1", "failed: boom", "persist_checkpoint 2"}},
      {"cancelled",
       FunctionBuilder().num(7).ret(),
       true,
       kDriverBudget,
       {confirm(1), {"cancelled", cancel}, confirm(2)},
       {"persist_checkpoint 1", "cancelled", "persist_checkpoint 2"}},
  };
  for (const Row& row : rows) {
    auto engine = start(program(row.code));
    ASSERT_TRUE(engine);
    if (row.cancel_first) {
      // With no outstanding request the cancel goes through apply_wake, sets Cancelled and queues
      // a checkpoint, which the script then confirms.
      ASSERT_TRUE(engine->apply_host_response(cancel)) << row.name;
    }
    Transcript t = drive(*engine, row.script, row.budget);
    EXPECT_EQ(t.lines, row.lines) << row.name;
    EXPECT_EQ(show(t.outcome), "cancelled") << row.name;
    EXPECT_EQ(engine->continuation.status, ExecutionStatus::Cancelled) << row.name;
    EXPECT_FALSE(engine->continuation.pending) << row.name;
  }
}

TEST(Responses, MismatchPutsTheRequestBack) {
  auto engine = start(program(FunctionBuilder().str("k").effect().ret()));
  ASSERT_TRUE(engine);
  // The ack does not fit run_effect, so the engine reports the mismatch and keeps run_effect
  // outstanding.
  Transcript refused = drive(*engine, {{"run_effect", HostResponse::ack()}});
  EXPECT_EQ(refused.error, "host response `ack` does not match outstanding request `run_effect`");
  // Driving the same engine again meets the kept run_effect and finishes normally, showing the
  // refused answer changed nothing.
  Transcript t = drive(*engine, {{"run_effect", HostResponse::effect_result(Value::number(1))},
                                 {"persist_effect", HostResponse::ack()},
                                 confirm(1),
                                 confirm(2)});
  EXPECT_EQ(t.lines, (Lines{"run_effect run1:k {}", "persist_effect run1:k completed 1", "persist_checkpoint 1",
                            "persist_checkpoint 2"}));
  EXPECT_EQ(show(t.outcome), "completed 1");
}

TEST(Responses, WakeMustFitThePendingWait) {
  struct Row {
    std::string name;
    FunctionBuilder code;
    std::vector<Exchange> script;
    std::uint32_t budget;
    std::string error;
  };
  const auto waiting = [](std::string registration) {
    return std::vector<Exchange>{{std::move(registration), HostResponse::ack()}, confirm(1)};
  };
  const auto then = [](std::vector<Exchange> script, Exchange exchange) {
    script.push_back(std::move(exchange));
    return script;
  };
  // A wake of the wrong kind, or any wake while the execution is not suspended on a wait, is
  // reported as a mismatch against `wake`; a wake naming a branch is refused earlier because no
  // group is open.
  const Row rows[] = {
      {"a timer for an event wait", FunctionBuilder().str("e").wait_for_event().ret(),
       then(waiting("register_wait"), wake(HostResponse::timer_fired())), kDriverBudget,
       "host response `timer_fired` does not match outstanding request `wake`"},
      {"a child result for a timer", FunctionBuilder().num(1).sleep().ret(),
       then(waiting("register_timer"), wake(HostResponse::child_result(Value::null()))), kDriverBudget,
       "host response `child_result` does not match outstanding request `wake`"},
      {"a branch outside a group", FunctionBuilder().str("e").wait_for_event().ret(),
       then(waiting("register_wait"), wake(HostResponse::event_payload(Value::null(), "run1:0:0:0"))), kDriverBudget,
       "branch is only valid for a concurrent group"},
      {"an event while running",
       FunctionBuilder().nop().nop().ret(),
       {{"budget exhausted", HostResponse::event_payload(Value::null())}},
       1,
       "host response `event_payload` does not match outstanding request `wake`"},
  };
  for (const Row& row : rows) {
    auto engine = start(program(row.code));
    ASSERT_TRUE(engine);
    Transcript t = drive(*engine, row.script, row.budget);
    EXPECT_EQ(t.error, row.error) << row.name;
  }
}

// Dead locals are cleared and unreachable cells freed in the continuation
// that runs on, not only in what is stored.
TEST(Checkpoint, ClearsDeadLocalsAndCollectsTheHeap) {
  // The array in local 0 is loaded once, as the effect's input, and never again, so at the
  // checkpoint local 0 is dead and clearing it leaves the array unreachable.
  auto code = FunctionBuilder().new_array().num(1).array_push().store(0).load(0).str("k").effect(true).ret();
  auto engine = start(program(code));
  ASSERT_TRUE(engine);
  Transcript t = drive(*engine, {{"run_effect", HostResponse::effect_result(Value::string("ok"))},
                                 {"persist_effect", HostResponse::ack()}});
  // The checkpoint is left unconfirmed so the live continuation can be inspected right after
  // queue_persist trimmed it.
  ASSERT_EQ(show(t.outcome), "request persist_checkpoint");
  EXPECT_EQ(show(engine->continuation.frames[0].locals[0]), "undefined");
  EXPECT_TRUE(engine->continuation.heap.empty());
}

}  // namespace
}  // namespace nrx_core::test
