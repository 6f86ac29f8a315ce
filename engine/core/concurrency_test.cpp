// Concurrent groups: binding in index order, all-groups, races, groups in a
// loop, and the group errors. Scripted runs also resume from each of their
// checkpoints and must go on as the live run did.
#include <gtest/gtest.h>

#include <functional>

#include "engine/core/test_support.hpp"

namespace nrx_core::test {
namespace {

using nrx_state::continuation::JoinReentry;
using nrx_state::continuation::JoinStatus;
using Lines = std::vector<std::string>;

// Each Exchange pairs the name of the request the engine is expected to make with the host
// response fed back to it; this one answers a run_effect with a number.
Exchange effect_result(double value) { return {"run_effect", HostResponse::effect_result(Value::number(value))}; }
Exchange effect_failed(std::string message) { return {"run_effect", HostResponse::effect_failed(std::move(message))}; }
Exchange ack(std::string request) { return {std::move(request), HostResponse::ack()}; }

// Joins the per-branch pieces of a script in the order given, so a table row can keep each
// branch's effect, persist ack and confirm together.
std::vector<Exchange> concat(std::initializer_list<std::vector<Exchange>> parts) {
  std::vector<Exchange> script;
  for (const auto& part : parts) script.insert(script.end(), part.begin(), part.end());
  return script;
}

// The branch phases of the checkpoint with this index, e.g. "detached failed".
std::string phases(const Transcript& t, std::size_t checkpoint) {
  // An out-of-range index yields a marker string instead of failing, so a wrong expected index
  // shows up as a readable mismatch.
  if (checkpoint >= t.checkpoints.size()) return "no checkpoint";
  // The phases are read back from the stored checkpoint body, so they reflect what a resumed run
  // would see; a body without an open group gives "no group".
  auto c = nrx_state::encode::decode_continuation(t.checkpoints[checkpoint].body);
  if (!c || !c->join) return "no group";
  std::string text;
  for (const auto& branch : c->join->branches) {
    // Branches are stored in index order by begin_join, so the words come out branch 0 first.
    text += (text.empty() ? "" : " ") + std::string(nrx_state::continuation::to_string(branch.phase));
  }
  return text;
}

// Branch 0's effect runs and completes at once, while the wait and the timer are only registered;
// ids have the form run1:site:reentry:index, here site pc 0 and reentry 0.
TEST(JoinAll, CollectsEffectsWaitsAndTimersInBranchOrder) {
  FunctionBuilder f;
  Label join = f.forward();
  f.fork(3, join).str("a").effect().str("e").wait_for_event().num(1000).sleep();
  f.place(join).join_all().ret();
  // The timer wake carries no value, so branch 2's slot becomes undefined in the result array;
  // each confirm answers the checkpoint of the same number.
  Transcript t =
      drive_and_resume(program(f), {effect_result(1), ack("persist_effect"), confirm(1), ack("register_wait"),
                                    confirm(2), ack("register_timer"), confirm(3),
                                    wake(HostResponse::event_payload(Value::string("x"), "run1:0:0:1")), confirm(4),
                                    wake(HostResponse::timer_fired("run1:0:0:2")), confirm(5), confirm(6)});
  EXPECT_EQ(t.lines, (Lines{"run_effect run1:a {}", "persist_effect run1:a completed 1", "persist_checkpoint 1",
                            "register_wait run1:0:0:1 e", "persist_checkpoint 2", "register_timer 1000 run1:0:0:2",
                            "persist_checkpoint 3", "suspended", "persist_checkpoint 4", "suspended",
                            "persist_checkpoint 5", "persist_checkpoint 6"}));
  // The array follows branch index, one entry per branch.
  EXPECT_EQ(show(t.outcome), "completed [1,\"x\",undefined]");
  // The third stored checkpoint, after the timer is registered, still holds two branches waiting
  // for their wakes.
  EXPECT_EQ(phases(t, 2), "completed registered registered");
}

// The wait is registered on branch 0 before branch 1's effect fails; the timer on branch 2 is
// never bound.
TEST(JoinAll, FirstFailedEffectFailsTheGroup) {
  FunctionBuilder f;
  Label join = f.forward();
  f.fork(3, join).str("e").wait_for_event().str("b").effect().num(5).sleep();
  f.place(join).join_all().ret();
  auto artifact = program(f);
  // After the failure no further branch is issued: the sleep never reaches the host, and the run
  // goes straight to its closing checkpoints.
  Transcript t = drive_and_resume(artifact, {ack("register_wait"), confirm(1), effect_failed("declined"),
                                             ack("persist_effect"), confirm(2), confirm(3)});
  EXPECT_EQ(t.lines,
            (Lines{"register_wait run1:0:0:0 e", "persist_checkpoint 1", "run_effect run1:b {}",
                   "persist_effect run1:b failed \"declined\"", "persist_checkpoint 2", "persist_checkpoint 3"}));
  // Uncaught, the branch's error message becomes the execution's failure.
  EXPECT_EQ(show(t.outcome), "failed: declined");
  // The registered wait and the timer never issued are dropped.
  EXPECT_EQ(phases(t, 1), "detached failed detached");

  // Inside a try block the handler receives the failure; the group's site
  // still moves on.
  FunctionBuilder caught;
  Label handler = caught.forward();
  Label caught_join = caught.forward();
  // push_try takes pc 0, so the Fork sits at pc 1 and that is the group's site.
  caught.push_try(handler).fork(2, caught_join).str("a").effect().str("b").effect();
  caught.place(caught_join).join_all().ret().place(handler).ret();
  auto engine = start(program(caught));
  ASSERT_TRUE(engine);
  // Branch b's effect is never requested because the failure of branch a decides the group before
  // b is bound.
  Transcript c = drive(*engine, {effect_failed("declined"), ack("persist_effect"), confirm(1), confirm(2), confirm(3)});
  EXPECT_EQ(c.request_names(),
            (Lines{"run_effect", "persist_effect", "persist_checkpoint", "persist_checkpoint", "persist_checkpoint"}));
  // The handler returns the thrown string, so the failure message becomes a normal result.
  EXPECT_EQ(show(c.outcome), "completed \"declined\"");
  // Site 1 moved from reentry 0 to 1, since a group that fails still closes through close_group.
  EXPECT_EQ(engine->continuation.reentries, (std::vector<JoinReentry>{{1, 1}}));
}

TEST(JoinAny, RacesSettleByLowestSettledIndex) {
  struct Row {
    std::string name;
    std::function<void(FunctionBuilder&)> branches;
    std::uint32_t count;
    std::vector<Exchange> script;
    Lines lines;
    std::string outcome;
    // Read from the checkpoint at settled_checkpoint, a zero-based index into the stored
    // checkpoints.
    std::string settled_phases;  // at the checkpoint that settles the race
    std::size_t settled_checkpoint;
  };
  // Row one: only branch 1 has settled, so it wins and the registered timer is detached. Row two:
  // every effect completes inline, but the race waits until no branch is still Planned, then
  // branch 0 wins with 10. Row three: branch 0 failed and is the lowest settled index, so the race
  // throws even though branch 1 completed. Row four: only branch 1 is woken, so it wins and branch
  // 0 is detached.
  const Row rows[] = {
      {"a long timer loses to an effect that completes",
       [](FunctionBuilder& f) { f.num(1e12).sleep().str("k").effect(); },
       2,
       {ack("register_timer"),
        confirm(1),
        {"run_effect", HostResponse::effect_result(Value::string("fast"))},
        ack("persist_effect"),
        confirm(2),
        confirm(3)},
       {"register_timer 1000000000000 run1:0:0:0", "persist_checkpoint 1", "run_effect run1:k {}",
        "persist_effect run1:k completed \"fast\"", "persist_checkpoint 2", "persist_checkpoint 3"},
       "completed \"fast\"",
       "detached completed",
       1},
      {"three effects settle only after the third, branch 0 wins",
       [](FunctionBuilder& f) { f.str("a").effect().str("b").effect().str("c").effect(); },
       3,
       concat({{effect_result(10), ack("persist_effect"), confirm(1)},
               {effect_result(11), ack("persist_effect"), confirm(2)},
               {effect_result(12), ack("persist_effect"), confirm(3), confirm(4)}}),
       {"run_effect run1:a {}", "persist_effect run1:a completed 10", "persist_checkpoint 1", "run_effect run1:b {}",
        "persist_effect run1:b completed 11", "persist_checkpoint 2", "run_effect run1:c {}",
        "persist_effect run1:c completed 12", "persist_checkpoint 3", "persist_checkpoint 4"},
       "completed 10",
       "completed completed completed",
       2},
      {"a failed winner throws although another branch completed",
       [](FunctionBuilder& f) { f.str("a").effect().str("b").effect(); },
       2,
       {effect_failed("declined"), ack("persist_effect"), confirm(1), effect_result(2), ack("persist_effect"),
        confirm(2), confirm(3)},
       {"run_effect run1:a {}", "persist_effect run1:a failed \"declined\"", "persist_checkpoint 1",
        "run_effect run1:b {}", "persist_effect run1:b completed 2", "persist_checkpoint 2", "persist_checkpoint 3"},
       "failed: declined",
       "failed completed",
       1},
      {"waits woken out of order: the woken one wins",
       [](FunctionBuilder& f) { f.str("e0").wait_for_event().str("e1").wait_for_event(); },
       2,
       {ack("register_wait"), confirm(1), ack("register_wait"), confirm(2),
        wake(HostResponse::event_payload(Value::string("late"), "run1:0:0:1")), confirm(3), confirm(4)},
       {"register_wait run1:0:0:0 e0", "persist_checkpoint 1", "register_wait run1:0:0:1 e1", "persist_checkpoint 2",
        "suspended", "persist_checkpoint 3", "persist_checkpoint 4"},
       "completed \"late\"",
       "detached completed",
       2},
  };
  for (const Row& row : rows) {
    FunctionBuilder f;
    Label join = f.forward();
    // The fork count must match the number of durable operations each row's branches issue, or
    // JoinAny would find a Planned branch.
    f.fork(row.count, join);
    row.branches(f);
    f.place(join).join_any().ret();
    Transcript t = drive_and_resume(program(f), row.script);
    EXPECT_EQ(t.lines, row.lines) << row.name;
    EXPECT_EQ(show(t.outcome), row.outcome) << row.name;
    EXPECT_EQ(phases(t, row.settled_checkpoint), row.settled_phases) << row.name;
  }
}

TEST(JoinAny, LateWakesOfADecidedRaceAreIgnored) {
  FunctionBuilder f;
  Label join = f.forward();
  // Both waits are registered before either is woken, so the race stays Active until the wake for
  // branch 1.
  f.fork(2, join).str("e0").wait_for_event().str("e1").wait_for_event().place(join).join_any().ret();
  auto engine = start(program(f));
  ASSERT_TRUE(engine);
  // The script ends before the checkpoint that records the settled race, so the run stops at that
  // request.
  Transcript t = drive(*engine, {ack("register_wait"), confirm(1), ack("register_wait"), confirm(2),
                                 wake(HostResponse::event_payload(Value::string("late"), "run1:0:0:1"))});
  // An ack stores nothing, so the decided race is still open afterwards.
  ASSERT_EQ(show(t.outcome), "request persist_checkpoint");
  ASSERT_TRUE(engine->apply_host_response(HostResponse::ack()));
  // The race was settled when branch 1 woke, but publish_race_success has not run yet, so the
  // group is still held in the continuation.
  ASSERT_EQ(engine->continuation.join->state, JoinStatus::Succeeded);
  // A detached branch, a timer wake with no branch id and a child result naming an unknown branch:
  // wake_branch returns before looking at the branch id once the group is no longer Active, so
  // none of them is an error.
  for (auto late : {HostResponse::event_payload(Value::string("early"), "run1:0:0:0"), HostResponse::timer_fired(),
                    HostResponse::child_result(Value::null(), "nope")}) {
    EXPECT_TRUE(engine->apply_host_response(late)) << late.name();
    // A dropped delivery issues no new request.
    EXPECT_FALSE(engine->outstanding) << late.name();
  }
  // Running on publishes the winner recorded before the late wakes.
  EXPECT_EQ(show(run_to_end(*engine).outcome), "completed \"late\"");
}

TEST(Fork, InALoopOpensANewSiteEachTime) {
  FunctionBuilder f;
  // Local 0 counts iterations; the Fork lands at pc 2, which is the site of every group in this
  // loop.
  f.num(0).store(0);
  Label loop = f.label();
  Label join = f.forward();
  // JoinAll pushes a one-element array that the loop discards.
  f.fork(1, join).num(5).sleep().place(join).join_all().pop();
  f.load(0).num(1).add().store(0).load(0).num(3).lt().jump_if_true(loop).load(0).ret();
  std::vector<Exchange> script;
  Lines timers;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Reentry i gives each iteration's branch a fresh id: run1:2:0:0, then run1:2:1:0, then
    // run1:2:2:0.
    std::string branch = "run1:2:" + std::to_string(i) + ":0";
    timers.push_back("register_timer 5 " + branch);
    // Each iteration stores two checkpoints, after the timer is registered and after it fires, so
    // iteration i confirms 2i+1 and 2i+2 and the final return confirms 7.
    script.insert(script.end(), {ack("register_timer"), confirm(2 * i + 1), wake(HostResponse::timer_fired(branch)),
                                 confirm(2 * i + 2)});
  }
  script.push_back(confirm(7));
  Transcript t = drive_and_resume(program(f), script);
  Lines seen;
  for (const auto& line : t.lines) {
    if (line.starts_with("register_timer")) seen.push_back(line);
  }
  EXPECT_EQ(seen, timers);
  EXPECT_EQ(show(t.outcome), "completed 3");
  auto last = nrx_state::encode::decode_continuation(t.checkpoints.back().body);
  ASSERT_TRUE(last);
  // Three closed groups at site 2 leave its next reentry at 3.
  EXPECT_EQ(last->reentries, (std::vector<JoinReentry>{{2, 3}}));
}

TEST(Fork, CancelDropsTheGroupWithoutAdvancingItsSite) {
  FunctionBuilder f;
  Label join = f.forward();
  f.fork(1, join).str("e").wait_for_event().place(join).join_all().ret();
  auto engine = start(program(f));
  ASSERT_TRUE(engine);
  Transcript t = drive(*engine, {ack("register_wait"), confirm(1), wake(HostResponse::cancel()), confirm(2)});
  EXPECT_EQ(show(t.outcome), "cancelled");
  // The group is cleared without close_group, so no reentry record is written for its site.
  EXPECT_FALSE(engine->continuation.join);
  EXPECT_TRUE(engine->continuation.reentries.empty());
}

TEST(Groups, ErrorsFailTheStep) {
  struct Row {
    std::string name;
    std::function<void(FunctionBuilder&)> code;
    std::vector<Exchange> script;
    std::string outcome;
  };
  // Row one: five branches bind the first five effects and the sixth finds no unbound branch. Row
  // two: one sleep in a two-branch race leaves branch 1 Planned when JoinAny runs. Row three: the
  // second Fork finds a group already open. Row four: the join label is placed on a return. The
  // race and all-group rows execute the other kind of join before reaching the Fork's own target,
  // and the kind check fires before any branch state is looked at.
  const Row rows[] = {
      {"a sixth operation in a five-branch group",
       [](FunctionBuilder& f) {
         Label join = f.forward();
         f.fork(5, join);
         for (int i = 0; i < 6; ++i) f.str("k").effect();
         f.place(join).join_all().ret();
       },
       concat({{effect_result(0), ack("persist_effect"), confirm(1)},
               {effect_result(1), ack("persist_effect"), confirm(2)},
               {effect_result(2), ack("persist_effect"), confirm(3)},
               {effect_result(3), ack("persist_effect"), confirm(4)},
               {effect_result(4), ack("persist_effect"), confirm(5)}}),
       "failed: no planned join branch"},
      {"JoinAny while a branch is planned",
       [](FunctionBuilder& f) {
         Label join = f.forward();
         f.fork(2, join).num(5).sleep().place(join).join_any().ret();
       },
       {ack("register_timer"), confirm(1)},
       "failed: JoinAny before every branch is registered"},
      {"a Fork inside an open group",
       [](FunctionBuilder& f) {
         Label join = f.forward();
         f.fork(1, join).fork(1, join).place(join).join_all().ret();
       },
       {},
       "failed: nested concurrent groups are not supported"},
      {"a join position that is not a join",
       [](FunctionBuilder& f) {
         Label join = f.forward();
         f.fork(1, join).place(join).ret();
       },
       {},
       "failed: join_pc must be JoinAll or JoinAny"},
      {"JoinAll without Fork", [](FunctionBuilder& f) { f.join_all().ret(); }, {}, "failed: JoinAll without Fork"},
      {"JoinAny without Fork", [](FunctionBuilder& f) { f.join_any().ret(); }, {}, "failed: JoinAny without Fork"},
      {"JoinAll on a race",
       [](FunctionBuilder& f) {
         Label join = f.forward();
         f.fork(1, join).join_all().place(join).join_any().ret();
       },
       {},
       "failed: JoinAll on a race"},
      {"JoinAny on an all-group",
       [](FunctionBuilder& f) {
         Label join = f.forward();
         f.fork(1, join).join_any().place(join).join_all().ret();
       },
       {},
       "failed: JoinAny on an all-join"},
  };
  for (const Row& row : rows) {
    FunctionBuilder f;
    row.code(f);
    auto engine = start(program(f));
    ASSERT_TRUE(engine) << row.name;
    EXPECT_EQ(show(drive(*engine, row.script).outcome), row.outcome) << row.name;
  }
}

TEST(Groups, WakesOfAnActiveGroupNameAKnownBranch) {
  struct Row {
    HostResponse wake;
    std::string error;
  };
  // A delivery to an Active group must carry a branch id, and that id must match one of its
  // branches; the one-branch group here only has index 0, not 9.
  const Row rows[] = {
      {HostResponse::event_payload(Value::null()), "join delivery requires branch"},
      {HostResponse::timer_fired("run1:0:0:9"), "unknown branch `run1:0:0:9`"},
  };
  for (const Row& row : rows) {
    FunctionBuilder f;
    Label join = f.forward();
    f.fork(1, join).str("e").wait_for_event().place(join).join_all().ret();
    auto engine = start(program(f));
    ASSERT_TRUE(engine);
    Transcript t = drive(*engine, {ack("register_wait"), confirm(1), wake(row.wake)});
    // These failures are reported as the step's error, not as an outcome of the execution.
    EXPECT_EQ(t.error, row.error);
  }
}

}  // namespace
}  // namespace nrx_core::test
