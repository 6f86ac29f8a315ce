/*
 * Checks that `start` builds exactly one entry frame and leaves everything else at its default,
 * that copying a Continuation yields independent frames, heap cells and join branches, and that
 * every enumeration's words parse to its enumerators in declaration order and print back
 * unchanged.
 */
#include "engine/state/continuation.hpp"

#include <gtest/gtest.h>

#include "engine/state/test_values.hpp"

namespace nrx_state::continuation {
namespace {

using namespace nrx_state::testing;

TEST(ContinuationStart, MakesOneEntryFrameAndNothingElse) {
  // Run with 0 and 3 locals so both the empty-locals case and default-initialised locals are
  // covered.
  for (std::size_t locals : {0u, 3u}) {
    Continuation c = Continuation::start("e1", "abc", 1, "py.subset.v1", 7, locals);
    EXPECT_EQ(c.execution_id, "e1");
    EXPECT_EQ(c.artifact_hash, "abc");
    EXPECT_EQ(c.engine_format_version, 1u);
    EXPECT_EQ(c.language_semantics_version, "py.subset.v1");
    EXPECT_EQ(c.revision, 0u);
    EXPECT_EQ(c.status, ExecutionStatus::Runnable);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].func_id, 7u);
    EXPECT_EQ(c.frames[0].pc, 0u);
    ASSERT_EQ(c.frames[0].locals.size(), locals);
    // A default-constructed Value must be Undefined for the start continuation's locals.
    for (const Value& local : c.frames[0].locals) EXPECT_EQ(local.kind(), Value::Kind::Undefined);
    EXPECT_TRUE(c.stack.empty() && c.try_stack.empty() && c.reentries.empty() && c.heap.empty() &&
                c.iterating.empty() && c.func_refs.empty());
    EXPECT_FALSE(c.pending || c.result || c.join);
  }
}

// Only the copy is mutated, in a local, inside a heap cell's array and in a join branch; the
// original must keep all three old values.
TEST(ContinuationCopy, IsDeep) {
  Continuation original = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 1);
  original.heap.push_back(HeapCell{Value::Array{num(1)}});
  original.join = JoinState{};
  original.join->branches.push_back(JoinBranch{0, "b0", std::nullopt, BranchPhase::Planned, std::nullopt, std::nullopt});

  Continuation copy = original;
  copy.frames[0].locals[0] = num(5);
  // Reaches into the copy's heap cell to show the array storage is not shared with the original.
  copy.heap[0].get_if<HeapCell::Array>()->push_back(num(2));
  copy.join->branches[0].phase = BranchPhase::Completed;

  EXPECT_EQ(original.frames[0].locals[0].kind(), Value::Kind::Undefined);
  EXPECT_EQ(original.heap[0].get_if<HeapCell::Array>()->size(), 1u);
  EXPECT_EQ(original.join->branches[0].phase, BranchPhase::Planned);
}

// The word's position in `words` must equal the parsed enumerator's underlying value, and
// `to_string` must give the same word back. This tests both directions against one ordering.
template <class Enum, class Parse>
void expect_words(std::initializer_list<const char*> words, Parse parse) {
  int order = 0;
  for (const char* word : words) {
    auto parsed = parse(word);
    ASSERT_TRUE(parsed.has_value()) << word;
    EXPECT_EQ(static_cast<int>(*parsed), order++) << word;
    EXPECT_EQ(to_string(*parsed), word);
  }
}

TEST(Enumerations, HaveTheirWordsInOrder) {
  expect_words<ExecutionStatus>({"runnable", "running", "suspended", "completed", "failed", "cancelled"},
                                parse_status);
  expect_words<JoinKind>({"all", "any"}, parse_join_kind);
  expect_words<JoinStatus>({"active", "succeeded", "failed"}, parse_join_status);
  expect_words<BranchPhase>({"planned", "registered", "completed", "failed", "detached"}, parse_phase);
  // Parsing is exact: a capitalised word, an unknown word and an empty string all give nothing.
  EXPECT_FALSE(parse_status("Running"));
  EXPECT_FALSE(parse_join_kind("race"));
  EXPECT_FALSE(parse_phase(""));

  EXPECT_EQ(to_string(WaitKind{WaitKind::Child{}}), "child");
  // A PendingOp wrapping a timer wait still reports its own alternative, "wait", not the inner
  // one.
  EXPECT_EQ(to_string(PendingOp{PendingOp::Wait{WaitKind{WaitKind::Timer{1}}}}), "wait");
  EXPECT_EQ(to_string(BranchOp{BranchOp::Event{"go"}}), "event");
}

}  // namespace
}  // namespace nrx_state::continuation
