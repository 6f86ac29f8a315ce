// The interpreter loop: outcomes, the budget, engine errors against program
// exceptions, and the pairing of host responses.
#include "engine/core/engine.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/core/test_support.hpp"

namespace nrx_core::test {
namespace {

using nrx_state::continuation::ExecutionStatus;

// Emits `nops` Nops, then the constant 7 and Return, so Return sits at pc `nops` + 1; with 254
// Nops it is at pc 255.
FunctionBuilder nops_then_return(std::uint32_t nops) {
  FunctionBuilder f;
  for (std::uint32_t i = 0; i < nops; ++i) f.nop();
  return f.num(7).ret();
}

// A program with no durable instruction still asks for one checkpoint before completing. Answered
// with confirm(1), it is a full checkpoint at revision 1 over base 0; afterwards the revision is 1
// and the persisted copy holds Completed. 1 + 2 gives "completed 3".
TEST(Loop, ComputeOnlyProgramCompletesAfterOneCheckpoint) {
  auto engine = start(program(FunctionBuilder().num(1).num(2).add().ret()));
  ASSERT_TRUE(engine);
  Transcript t = drive(*engine, {confirm(1)});
  EXPECT_EQ(t.request_names(), (std::vector<std::string>{"persist_checkpoint"}));
  const auto& persist = *t.requests[0].get_if<HostRequest::PersistCheckpoint>();
  EXPECT_EQ(persist.revision, 1u);
  EXPECT_EQ(persist.base_revision, 0u);
  EXPECT_TRUE(persist.is_full);
  EXPECT_FALSE(persist.is_delta);
  EXPECT_EQ(show(t.outcome), "completed 3");
  EXPECT_EQ(engine->continuation.revision, 1u);
  ASSERT_TRUE(engine->persisted);
  EXPECT_EQ(engine->persisted->status, ExecutionStatus::Completed);
}

// An uncaught Throw also goes through the checkpoint before failing. A thrown string becomes the
// message; a thrown number falls back to "execution failed".
TEST(Loop, UncaughtThrowIsCheckpointedThenFails) {
  struct Row {
    std::function<void(FunctionBuilder&)> thrown;
    std::string outcome;
  };
  const Row rows[] = {
      {[](FunctionBuilder& f) { f.str("boom"); }, "failed: boom"},
      {[](FunctionBuilder& f) { f.num(4); }, "failed: execution failed"},
  };
  // A fresh builder and engine for each row, so nothing carries across rows.
  for (const Row& row : rows) {
    FunctionBuilder f;
    row.thrown(f);
    auto engine = start(program(f.throw_()));
    ASSERT_TRUE(engine);
    Transcript t = drive(*engine, {confirm(1)});
    EXPECT_EQ(t.request_names(), (std::vector<std::string>{"persist_checkpoint"}));
    EXPECT_EQ(show(t.outcome), row.outcome);
    EXPECT_EQ(engine->continuation.status, ExecutionStatus::Failed);
    ASSERT_TRUE(engine->continuation.result);
    // The thrown value itself is the result, whatever its kind.
    EXPECT_EQ(engine->persisted->result->kind(), engine->continuation.result->kind());
  }
}

// Return does not draw on the budget: with 254 Nops the 255 instructions before Return all run,
// and Return yields the checkpoint request. One more Nop stops the run in front of the Return.
TEST(Loop, BudgetCountsContinuingInstructionsOnly) {
  // 255 continuing instructions (254 Nops and the constant), then Return yields.
  auto fits = start(program(nops_then_return(254)));
  ASSERT_TRUE(fits);
  EXPECT_EQ(show(fits->run_until_host(kDriverBudget)), "request persist_checkpoint");

  auto exhausts = start(program(nops_then_return(255)));
  ASSERT_TRUE(exhausts);
  EXPECT_EQ(show(exhausts->run_until_host(kDriverBudget)), "budget exhausted");
  EXPECT_EQ(exhausts->continuation.status, ExecutionStatus::Running);
  // Pcs 0 to 254 are Nops and 255 the constant, so pc 256 is the Return that has not run.
  EXPECT_EQ(exhausts->continuation.frames.back().pc, 256u);
  // A further call continues where the budget stopped.
  EXPECT_EQ(show(run_to_end(*exhausts).outcome), "completed 7");
}

// With budget zero the check comes before the first instruction: nothing runs, and the status does
// not settle.
TEST(Loop, ZeroBudgetRunsNothing) {
  auto engine = start(program(nops_then_return(0)));
  ASSERT_TRUE(engine);
  EXPECT_EQ(show(engine->run_until_host(0)), "budget exhausted");
  EXPECT_EQ(engine->continuation.status, ExecutionStatus::Running);
  EXPECT_EQ(engine->continuation.frames.back().pc, 0u);
}

// Once issued, a request is handed back by every later call, here still at revision 1, until a
// response is applied.
TEST(Loop, OutstandingRequestIsReturnedAgainUntilAnswered) {
  auto engine = start(program(nops_then_return(0)));
  ASSERT_TRUE(engine);
  EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), "request persist_checkpoint");
  engine->continuation.status = ExecutionStatus::Runnable;  // the request wins over any status
  auto again = engine->run_until_host(kDriverBudget);
  ASSERT_EQ(show(again), "request persist_checkpoint");
  EXPECT_EQ(again.get_if<EngineOutcome::Request>()->request.get_if<HostRequest::PersistCheckpoint>()->revision, 1u);
}

// Ack is accepted but records nothing: the run completes, yet revision stays 0, nothing is
// persisted and consecutive_deltas stays 0, unlike the confirm(1) path.
TEST(Loop, AckToCheckpointChangesNothing) {
  auto engine = start(program(nops_then_return(0)));
  ASSERT_TRUE(engine);
  Transcript t = drive(*engine, {{"persist_checkpoint", HostResponse::ack()}});
  EXPECT_EQ(show(t.outcome), "completed 7");
  EXPECT_EQ(engine->continuation.revision, 0u);
  EXPECT_FALSE(engine->persisted);
  EXPECT_EQ(engine->consecutive_deltas, 0u);
}

// A response of the wrong kind is refused with both kinds named. The request stays outstanding and
// comes back on the next call; only persist_confirmed(1) lets the run reach "completed 7".
TEST(Loop, MismatchedResponseLeavesTheRequestOutstanding) {
  auto engine = start(program(nops_then_return(0)));
  ASSERT_TRUE(engine);
  ASSERT_EQ(show(engine->run_until_host(kDriverBudget)), "request persist_checkpoint");
  auto refused = engine->apply_host_response(HostResponse::effect_result(Value::number(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "host response `effect_result` does not match outstanding request `persist_checkpoint`");
  EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), "request persist_checkpoint");
  EXPECT_TRUE(engine->apply_host_response(HostResponse::persist_confirmed(1)));
  EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), "completed 7");
}

// Before the first run nothing is outstanding, which the message reports as an outstanding `wake`;
// each response here is refused with it.
TEST(Loop, ResponseWithNothingOutstandingMustBeAWake) {
  auto engine = start(program(nops_then_return(0)));
  ASSERT_TRUE(engine);
  for (auto response : {HostResponse::ack(), HostResponse::effect_result(Value()), HostResponse::artifact("")}) {
    auto refused = engine->apply_host_response(response);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "host response `" + std::string(response.name()) + "` does not match outstanding request `wake`");
  }
}

// For a settled status, run_until_host reports from status and result alone and executes nothing,
// so pc stays 0. Completed without a result shows undefined; Failed shows its result only when
// that is a string, otherwise "execution failed".
TEST(Loop, SettledStatusesAreReportedWithoutRunning) {
  struct Row {
    ExecutionStatus status;
    std::optional<Value> result;
    std::string outcome;
  };
  const Row rows[] = {
      {ExecutionStatus::Suspended, std::nullopt, "suspended"},
      {ExecutionStatus::Cancelled, std::nullopt, "cancelled"},
      {ExecutionStatus::Completed, std::nullopt, "completed undefined"},
      {ExecutionStatus::Completed, Value::string("done"), "completed \"done\""},
      {ExecutionStatus::Failed, Value::string("why"), "failed: why"},
      {ExecutionStatus::Failed, Value::number(1), "failed: execution failed"},
      {ExecutionStatus::Failed, std::nullopt, "failed: execution failed"},
  };
  for (const Row& row : rows) {
    auto engine = start(program(nops_then_return(0)));
    ASSERT_TRUE(engine);
    engine->continuation.status = row.status;
    engine->continuation.result = row.result;
    EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), row.outcome);
    EXPECT_EQ(engine->continuation.frames.back().pc, 0u);
  }
}

// A completed result leaves the heap by export before completion is reported: [1,[2]] comes from
// pushing 1 into one array, 2 into a second, then the second into the first.
TEST(Loop, CompletedResultIsExportedOrFailsTheExecution) {
  // [1, [2]] leaves the heap as a plain tree.
  EXPECT_EQ(run(program(
                FunctionBuilder().new_array().num(1).array_push().new_array().num(2).array_push().array_push().ret())),
            "completed [1,[2]]");
  // A result that cannot leave the heap fails before a completion is queued,
  // with the export's own message.
  EXPECT_EQ(run(program(FunctionBuilder().load_func(0).ret())), "failed: a closure cannot cross a host boundary");
  // Local 0 holds one array, loaded twice so ArrayPush pushes it into itself, giving a cycle the
  // export refuses.
  auto cyclic = start(program(
      FunctionBuilder().locals(1).new_array().store(0).load(0).load(0).array_push().ret()));
  ASSERT_TRUE(cyclic);
  EXPECT_EQ(show(cyclic->run_until_host(kDriverBudget)), "failed: cyclic collection cannot cross a host boundary");
  // The failure leaves no request pending and no result stored.
  EXPECT_FALSE(cyclic->outstanding);
  EXPECT_FALSE(cyclic->continuation.result);
}

// Each value's truthiness is read through JumpIfTrue, JumpIfFalse and Not. Undefined, null, false,
// both zeros, NaN and the empty string are falsy; -Infinity, "0" and empty collections are truthy.
TEST(Loop, Truthiness) {
  struct Row {
    std::string name;
    std::function<void(FunctionBuilder&)> value;
    bool truthy;
  };
  const Row rows[] = {
      {"undefined", [](FunctionBuilder& f) { f.undef(); }, false},
      {"null", [](FunctionBuilder& f) { f.null(); }, false},
      {"false", [](FunctionBuilder& f) { f.boolean(false); }, false},
      {"true", [](FunctionBuilder& f) { f.boolean(true); }, true},
      {"0", [](FunctionBuilder& f) { f.num(0); }, false},
      {"-0", [](FunctionBuilder& f) { f.num(-0.0); }, false},
      {"NaN", [](FunctionBuilder& f) { f.num(std::nan("")); }, false},
      {"-Infinity", [](FunctionBuilder& f) { f.num(-INFINITY); }, true},
      {"0.5", [](FunctionBuilder& f) { f.num(0.5); }, true},
      {"empty string", [](FunctionBuilder& f) { f.str(""); }, false},
      {"string 0", [](FunctionBuilder& f) { f.str("0"); }, true},
      {"empty array", [](FunctionBuilder& f) { f.new_array(); }, true},
      {"empty object", [](FunctionBuilder& f) { f.new_object(); }, true},
  };
  for (const Row& row : rows) {
    for (bool when : {true, false}) {
      FunctionBuilder f;
      // The forward label is placed later, on the "jumped" branch after the fall-through Return.
      Label taken = f.forward();
      row.value(f);
      when ? f.jump_if_true(taken) : f.jump_if_false(taken);
      f.str("fell through").ret();
      f.place(taken).str("jumped").ret();
      // A jump is taken exactly when truthiness equals the jump's condition: for 0, JumpIfFalse
      // jumps and JumpIfTrue falls through.
      bool jumps = row.truthy == when;
      EXPECT_EQ(run(program(f)), jumps ? "completed \"jumped\"" : "completed \"fell through\"") << row.name;
    }
    // Not yields the negated truthiness, so a truthy value completes with false.
    FunctionBuilder f;
    row.value(f);
    EXPECT_EQ(run(program(f.not_().ret())), row.truthy ? "completed false" : "completed true") << row.name;
  }
}

// In "Jump skips", Jump to pc 3 passes num(1) and its Return to reach num(2). Running past the
// last instruction fails as an unknown instruction at the pc just after it, here pc 1.
TEST(Loop, SimpleInstructions) {
  struct Row {
    std::string name;
    FunctionBuilder code;
    std::string outcome;
  };
  const Row rows[] = {
      {"Return of an empty stack gives undefined", FunctionBuilder().ret(), "completed undefined"},
      {"locals start undefined, StoreLocal then LoadLocal",
       FunctionBuilder().load(1).pop().num(5).store(0).load(0).ret(), "completed 5"},
      {"Pop drops the top", FunctionBuilder().num(1).num(2).pop().ret(), "completed 1"},
      {"Jump skips", FunctionBuilder().jump(Pc{3}).num(1).ret().num(2).ret(), "completed 2"},
      {"PopTry without a try block", FunctionBuilder().pop_try().num(1).ret(), "completed 1"},
      {"running past the end", FunctionBuilder().num(1), "failed: unknown instruction in function 0 at pc 1"},
      {"Pop of an empty stack", FunctionBuilder().pop(), "failed: operand stack underflow"},
  };
  for (const Row& row : rows) EXPECT_EQ(run(program(row.code)), row.outcome) << row.name;
}

// An engine error, here comparing a number with a string, fails at once: no checkpoint request and
// nothing outstanding.
TEST(Loop, EngineErrorFailsAtOnceWithoutCheckpoint) {
  auto engine = start(program(FunctionBuilder().num(1).str("a").lt().ret()));
  ASSERT_TRUE(engine);
  Transcript t = drive(*engine, {});
  EXPECT_TRUE(t.requests.empty());
  EXPECT_EQ(show(t.outcome), "failed: numeric compare requires numbers");
  EXPECT_EQ(engine->continuation.status, ExecutionStatus::Failed);
  EXPECT_FALSE(engine->outstanding);
  // The error's text is reported once; it is not kept in the continuation.
  EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), "failed: execution failed");
}

// An engine error names the failing instruction's span when it has one; otherwise the span of the
// nearest call up the frames that carries one. at(line, column) marks the instruction emitted just
// before it, as the rows show.
TEST(Loop, EngineErrorNamesTheUsersPlace) {
  // Pushes a string then a number and compares them, which raises an engine error.
  const auto fails = [](FuncId id) { return FunctionBuilder(id).str("a").num(1).lt(); };
  // Loops Nop and Jump without end, so only the budget stops it.
  const auto spins = [](FuncId id) {
    FunctionBuilder f(id);
    const Label top = f.label();
    return f.nop().jump(top);
  };
  struct Row {
    const char* name;
    Artifact artifact;
    std::string outcome;
  };
  const Row rows[] = {
      {"in the entry", program(fails(0).at(5, 13).ret()), "failed: numeric compare requires numbers at src/a.ts:5:13"},
      {"in a called function",
       ArtifactBuilder().function(FunctionBuilder(0).call(1, 0).at(7, 3).ret()).function(fails(1).at(2, 10).ret()).build(),
       "failed: numeric compare requires numbers at src/a.ts:2:10"},
      {"in a helper without spans: the line that called it",
       ArtifactBuilder().function(FunctionBuilder(0).call(1, 0).at(7, 3).ret()).function(fails(1).ret()).build(),
       "failed: numeric compare requires numbers at src/a.ts:7:3"},
      {"a span-less call inside a helper is passed over",
       ArtifactBuilder()
           .function(FunctionBuilder(0).num(1).at(6, 1).pop().call(1, 0).at(7, 3).ret())
           .function(FunctionBuilder(1).num(1).at(9, 9).pop().call(2, 0).ret())
           .function(fails(2).ret())
           .build(),
       "failed: numeric compare requires numbers at src/a.ts:7:3"},
      {"running past a helper's end",
       ArtifactBuilder().function(FunctionBuilder(0).call(1, 0).at(7, 3).ret()).function(FunctionBuilder(1).num(1)).build(),
       "failed: unknown instruction in function 1 at pc 1 at src/a.ts:7:3"},
      {"a result that cannot leave the engine",
       program(FunctionBuilder().load_func(0).ret().at(4, 5)),
       "failed: a closure cannot cross a host boundary at src/a.ts:4:5"},
      {"an artifact without spans", program(fails(0).ret()), "failed: numeric compare requires numbers"},
      {"budget exhausted in the entry: the next instruction",
       program([] {
         // Execution stops in front of the Nop, so its span 3:5 is named, not the Jump's 3:9.
         FunctionBuilder f;
         const Label top = f.label();
         return f.nop().at(3, 5).jump(top).at(3, 9);
       }()),
       "budget exhausted at src/a.ts:3:5"},
      {"budget exhausted in a helper",
       ArtifactBuilder().function(FunctionBuilder(0).call(1, 0).at(4, 1).ret()).function(spins(1)).build(),
       "budget exhausted at src/a.ts:4:1"},
  };
  for (const Row& row : rows) {
    auto engine = start(row.artifact);
    ASSERT_TRUE(engine) << row.name;
    EngineOutcome outcome = engine->run_until_host(kDriverBudget);
    std::string text = show(outcome);
    // The driver names the place of an exhausted budget.
    if (outcome.kind() == EngineOutcome::Kind::BudgetExhausted) text = engine::with_place(text, engine->place());
    EXPECT_EQ(text, row.outcome) << row.name;
  }
}

// Damaged frames end in engine errors: locals cut to one make LoadLocal 1 fail as an unknown
// instruction at pc 0, and a func_id absent from the artifact or an empty frame list gives "no
// active frame".
TEST(Loop, CorruptFramesFailCleanly) {
  // Validation rules these out for artifacts; a continuation can still hold them.
  auto short_locals = start(program(FunctionBuilder().load(1).ret()));
  ASSERT_TRUE(short_locals);
  short_locals->continuation.frames.back().locals.resize(1);
  EXPECT_EQ(show(short_locals->run_until_host(kDriverBudget)), "failed: unknown instruction in function 0 at pc 0");

  auto engine = start(program(nops_then_return(0)));
  ASSERT_TRUE(engine);
  engine->continuation.frames.back().func_id = 99;
  EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), "failed: no active frame");
  engine->continuation.frames.clear();
  // The earlier failure settled the continuation; setting Running again makes the engine look at
  // the empty frame list instead of reporting that failure.
  engine->continuation.status = ExecutionStatus::Running;
  EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), "failed: no active frame");
}

// In `recursive`, pc 1 jumps to the Sleep at pc 4 when the parameter is truthy; otherwise the
// function calls itself with true. The inner frame then reaches Sleep, which fails because the
// entry frame is not the active one.
TEST(Loop, DurableInstructionNeedsTheEntryFrameAlone) {
  auto artifact = ArtifactBuilder()
                      .function(FunctionBuilder(0).call(1, 0).ret())
                      .function(FunctionBuilder(1).str("k").effect().ret())
                      .build();
  // Validation keeps durable instructions in the entry function; a frame of
  // the entry function called from itself is still not the entry frame.
  auto recursive = program(FunctionBuilder().params(1).load(0).jump_if_true(Pc{4}).boolean(true).call(0, 1).sleep());
  EXPECT_EQ(run(recursive), "failed: a durable boundary may execute only while the program entry frame is active");
  // The Effect in function 1 is refused when starting, before anything runs.
  auto engine = Engine::start_with_args(artifact, "run1", nrx_ir::EngineCaps::current(), {});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().display(), "durable operations are only allowed in the program entry");
}

}  // namespace
}  // namespace nrx_core::test
