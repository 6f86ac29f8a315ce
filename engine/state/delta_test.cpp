/*
 * Tests that `persist_intent` chooses a delta only when there is a base, the run cap has not been
 * reached, the frames still match one to one and the delta's cost is strictly below the full cost.
 * Also tests that `diff_continuation` reports exactly the changed parts. Shared inputs come from
 * `base_state`, whose locals probe signed zero and NaN comparison. The tests also check how
 * `Change` distinguishes Unchanged, Cleared and replaced parts for `result` and `join`.
 */
#include "engine/state/delta.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "engine/state/test_values.hpp"

namespace nrx_state::delta {
namespace {

using continuation::Frame;
using namespace nrx_state::testing;

// A collected continuation with four locals, an empty stack and heap.
Continuation base_state() {
  // Function 0 with 4 locals gives a full cost of 10, which the cost cases depend on.
  Continuation c = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 4);
  // 0.0 and NaN are chosen so later edits can probe -0 and a NaN with another payload.
  c.frames[0].locals = {num(1), num(0.0), num(std::numeric_limits<double>::quiet_NaN()), str("x")};
  // Setting a result lets a later reset show up as Cleared.
  c.result = num(7);
  return c;
}

struct IntentCase {
  const char* name;
  bool has_base;
  std::uint32_t deltas_in_a_row;
  std::function<void(Continuation&)> change;
  bool is_delta;
};

TEST(PersistIntent, ChoosesDeltaOnlyWhenStrictlyCheaper) {
  // Full cost of base_state(): 4 + (4 locals + 2) = 10.
  auto nine_units = [](Continuation& c) {
    for (Value& local : c.frames[0].locals) local = Value::null();  // 4
    c.frames[0].pc = 3;                                             // 1
    c.status = continuation::ExecutionStatus::Running;              // 1
    c.pending = continuation::PendingOp{continuation::PendingOp::Effect{"k", "e1:k"}};  // 1
    c.result.reset();                                               // 1
    c.try_stack.push_back({});                                      // 1
  };
  // With no base the change does not matter. "nothing changed" still gives a delta, because cost 0
  // is below 10. "only func_refs changed" gives a delta because func_refs adds no cost.
  const IntentCase cases[] = {
      {"no base", false, 0, [](Continuation&) {}, false},
      {"nothing changed", true, 0, [](Continuation&) {}, true},
      {"31 deltas in a row", true, 31, [](Continuation& c) { c.frames[0].pc = 1; }, true},
      {"32 deltas in a row", true, 32, [](Continuation& c) { c.frames[0].pc = 1; }, false},
      {"a call pushed a frame", true, 0, [](Continuation& c) { c.frames.push_back(Frame{1, 0, {}}); }, false},
      {"the frame runs another function", true, 0, [](Continuation& c) { c.frames[0].func_id = 2; }, false},
      {"the frame has another local count", true, 0, [](Continuation& c) { c.frames[0].locals.pop_back(); }, false},
      {"delta cost 9 of 10", true, 0, nine_units, true},
      {"delta cost 10 of 10", true, 0,
       [&](Continuation& c) {
         nine_units(c);
         // A changed reentries list costs 1 more, making 10 of 10, and a tie falls to full.
         c.reentries.push_back({3, 1});
       },
       false},
      {"only func_refs changed", true, 0, [](Continuation& c) { c.func_refs = {std::nullopt, 0u}; }, true},
  };
  for (const auto& c : cases) {
    // A fresh base for each case keeps the cases from affecting one another.
    const Continuation base = base_state();
    Continuation current = base;
    c.change(current);
    // The no-base case passes nullptr, which must give full before any diff is tried.
    PersistIntent intent = persist_intent(c.has_base ? &base : nullptr, current, c.deltas_in_a_row);
    EXPECT_EQ(intent.is_delta, c.is_delta) << c.name;
    // Checks that the two flags always disagree and that a delta is present exactly when is_delta
    // is set.
    EXPECT_EQ(intent.is_full, !c.is_delta) << c.name;
    EXPECT_EQ(intent.delta.has_value(), c.is_delta) << c.name;
  }
}

TEST(DiffContinuation, ReportsExactlyWhatChanged) {
  const Continuation base = base_state();
  Continuation current = base;
  current.frames[0].pc = 5;
  // `Value::eq` tells -0 from +0, so local 1 gets a patch.
  current.frames[0].locals[1] = num(-0.0);  // -0 differs from 0
  // A negated NaN with another payload still equals the base NaN under `Value::eq`, so local 2
  // gets no patch.
  current.frames[0].locals[2] = num(-nan_with_payload(9));  // still NaN: no patch
  // The base held num(7), so reset must give Cleared, not Unchanged.
  current.result.reset();
  current.stack.push_back(ref(0));
  current.heap.push_back(heap::HeapCell{heap::HeapCell::Hole{}});
  // The stack, heap and iterating each go from empty to one element and must each be carried as a
  // whole copy.
  current.iterating.push_back(0);

  auto delta = diff_continuation(base, current);
  ASSERT_TRUE(delta.has_value());
  ASSERT_EQ(delta->frames.size(), 1u);
  EXPECT_EQ(delta->frames[0].frame, 0u);
  EXPECT_EQ(delta->frames[0].pc, 5u);
  ASSERT_EQ(delta->frames[0].locals.size(), 1u);
  EXPECT_EQ(delta->frames[0].locals[0].index, 1u);
  EXPECT_TRUE(Value::eq(delta->frames[0].locals[0].value, num(-0.0)));
  EXPECT_TRUE(std::holds_alternative<Cleared>(delta->result));
  EXPECT_TRUE(std::holds_alternative<Unchanged>(delta->pending));
  EXPECT_TRUE(std::holds_alternative<Unchanged>(delta->join));
  ASSERT_TRUE(delta->stack.has_value());
  EXPECT_EQ(delta->stack->size(), 1u);
  EXPECT_TRUE(delta->heap.has_value());
  EXPECT_EQ(delta->iterating, (std::vector<std::uint32_t>{0}));
  // Parts left untouched must stay absent.
  EXPECT_FALSE(delta->try_stack || delta->status || delta->reentries || delta->func_refs);
}

// A pc-only move still makes a frame entry, with an empty locals list.
TEST(DiffContinuation, PcOnlyMoveIsOneFrameEntry) {
  const Continuation base = base_state();
  Continuation current = base;
  current.frames[0].pc = 1;
  auto delta = diff_continuation(base, current);
  ASSERT_TRUE(delta.has_value());
  ASSERT_EQ(delta->frames.size(), 1u);
  EXPECT_EQ(delta->frames[0].pc, 1u);
  EXPECT_TRUE(delta->frames[0].locals.empty());
}

TEST(DiffContinuation, JoinAndResultChangesCarryTheNewState) {
  Continuation base = base_state();
  base.join = continuation::JoinState{};
  base.join->branches.push_back({0, "b0", std::nullopt, continuation::BranchPhase::Planned, std::nullopt,
                                 std::nullopt});
  Continuation current = base;
  // An equal copy of a join compares Unchanged through `JoinState::eq`.
  EXPECT_TRUE(std::holds_alternative<Unchanged>(diff_continuation(base, current)->join));
  // A branch gaining a result makes the join unequal, so the whole new JoinState is carried.
  current.join->branches[0].result = num(std::numeric_limits<double>::quiet_NaN());
  current.result = num(8);
  auto delta = diff_continuation(base, current);
  ASSERT_TRUE(std::holds_alternative<continuation::JoinState>(delta->join));
  ASSERT_TRUE(std::holds_alternative<Value>(delta->result));
  EXPECT_TRUE(Value::eq(std::get<Value>(delta->result), num(8)));
  // The base had a join, so dropping it must give Cleared.
  current.join.reset();
  EXPECT_TRUE(std::holds_alternative<Cleared>(diff_continuation(base, current)->join));
}

}  // namespace
}  // namespace nrx_state::delta
