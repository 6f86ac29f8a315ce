/*
 * Checks the heap walks against small hand-built heaps: absorption's cell numbering, what export
 * refuses and how deep it goes, structural equality by the language rules, absorption of a whole
 * continuation, and which cells collection keeps. Table-driven tests put success and failure in
 * one string column, as value JSON text or as the error's display text. Deep inputs built from
 * kDeep check that the walks do not recurse once per level.
 */
#include "engine/state/heap.hpp"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/state/continuation.hpp"
#include "engine/state/encode.hpp"
#include "engine/state/json.hpp"
#include "engine/state/test_values.hpp"

namespace nrx_state::heap {
namespace {

using continuation::Continuation;
using namespace nrx_state::testing;

HeapCell object_cell(Value::Object members) { return HeapCell{std::move(members)}; }
HeapCell array_cell(Value::Array elements) { return HeapCell{std::move(elements)}; }
HeapCell hole() { return HeapCell{HeapCell::Hole{}}; }
HeapCell closure(nrx_ir::FuncId func, std::uint32_t env) { return HeapCell{HeapCell::Closure{func, env}}; }
HeapCell env(std::vector<std::uint32_t> slots) { return HeapCell{HeapCell::Env{std::move(slots)}}; }
HeapCell boxed(Value v) { return HeapCell{HeapCell::Cell{std::move(v)}}; }

// The heap as value JSON text per cell, for compact comparison.
std::vector<std::string> cell_kinds(const Heap& heap) {
  // The names follow the order of HeapCell::Kind's enumerators, which the cast uses as an index,
  // so a new kind needs a name here in the same place.
  static const char* kNames[] = {"object", "array", "cell", "env", "closure", "hole"};
  std::vector<std::string> out;
  for (const auto& cell : heap) out.emplace_back(kNames[static_cast<int>(cell.kind())]);
  return out;
}

std::string text(const Value& v) { return *encode::encode_value(v); }

TEST(AbsorbValue, NumbersCellsDepthFirstWithParentsFirst) {
  Heap heap;
  // The object takes slot 0 before its members, then a's array takes slot 1 and b's empty object
  // slot 2, so the root comes back as ref 0.
  Value root = absorb_value(heap, obj({{"a", arr({num(1)})}, {"b", obj({})}})).value();
  EXPECT_EQ(text(root), R"({"t":"ref","v":0})");
  ASSERT_EQ(heap.size(), 3u);
  EXPECT_TRUE(HeapCell::eq(heap[0], object_cell({{"a", ref(1)}, {"b", ref(2)}})));
  EXPECT_TRUE(HeapCell::eq(heap[1], array_cell({num(1)})));
  EXPECT_TRUE(HeapCell::eq(heap[2], object_cell({})));
}

TEST(AbsorbValue, LeavesNonCollectionsAlone) {
  Heap heap{hole()};
  // A ref and a string come back unchanged without growing the heap; an empty object still gets a
  // cell, appended after the existing hole.
  EXPECT_EQ(text(absorb_value(heap, ref(0)).value()), R"({"t":"ref","v":0})");
  EXPECT_EQ(text(absorb_value(heap, str("x")).value()), R"({"t":"string","v":"x"})");
  EXPECT_EQ(heap.size(), 1u);
  EXPECT_EQ(text(absorb_value(heap, obj({})).value()), R"({"t":"ref","v":1})");
  EXPECT_EQ(cell_kinds(heap), (std::vector<std::string>{"hole", "object"}));
}

TEST(AbsorbValue, DeepInlineTreeUsesNoDeepStack) {
  Heap heap;
  // Each nesting level becomes one cell linked to the next by a ref, the first holding ref 1 and
  // the innermost holding the number.
  Value root = absorb_value(heap, nested_arrays(kDeep)).value();
  EXPECT_EQ(heap.size(), kDeep);
  EXPECT_TRUE(HeapCell::eq(heap[0], array_cell({ref(1)})));
  EXPECT_TRUE(HeapCell::eq(heap.back(), array_cell({num(1)})));
}

struct ExportCase {
  const char* name;
  Heap heap;
  Value value;
  std::string expected;  // value JSON, or the error's display text
};

TEST(ExportValue, FollowsRefsAndRefusesWhatCannotCrossAHostBoundary) {
  // The cases cover a shared array copied under both keys, an inline array reaching into the heap,
  // a self-cycle, a closure inside an inline array, boxed cells and envs refused with one message,
  // and a ref past five cells and a ref to a hole, both reported as dangling with their index.
  const ExportCase cases[] = {
      {"shared array is copied per path",
       {object_cell({{"x", ref(1)}, {"y", ref(1)}}), array_cell({num(1)})},
       ref(0),
       R"({"t":"object","v":{"x":{"t":"array","v":[{"t":"number","v":1}]},"y":{"t":"array","v":[{"t":"number","v":1}]}}})"},
      {"inline collections are walked",
       {array_cell({str("in heap")})},
       arr({ref(0), obj({{"k", Value::null()}})}),
       R"({"t":"array","v":[{"t":"array","v":[{"t":"string","v":"in heap"}]},{"t":"object","v":{"k":{"t":"null"}}}]})"},
      {"array that contains itself",
       {array_cell({num(1), ref(0)})},
       ref(0),
       "continuation encoding is invalid: cyclic collection cannot cross a host boundary"},
      {"closure",
       {env({}), closure(1, 0)},
       arr({ref(1)}),
       "continuation encoding is invalid: a closure cannot cross a host boundary"},
      {"cell", {boxed(num(1))}, ref(0), "continuation encoding is invalid: a captured binding cannot cross a host boundary"},
      {"env", {env({})}, ref(0), "continuation encoding is invalid: a captured binding cannot cross a host boundary"},
      {"ref past the heap end",
       {hole(), hole(), hole(), hole(), hole()},
       ref(7),
       "continuation encoding is invalid: dangling collection ref 7"},
      {"hole", {array_cell({}), hole()}, obj({{"a", ref(1)}}), "continuation encoding is invalid: dangling collection ref 1"},
  };
  for (const auto& c : cases) {
    auto out = export_value(c.heap, c.value);
    // A success is compared as its encoded text and a failure as its display text, and the case
    // name labels any mismatch.
    EXPECT_EQ(out ? text(*out) : out.error().display(), c.expected) << c.name;
  }
}

// A linked list of n cells: cell k holds [k, ref k+1], the last [k, null].
Heap linked_list(std::uint32_t n, std::uint32_t first = 0) {
  Heap heap;
  heap.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    // For n = 3 and first = 0 the cells are [0, ref 1], [1, ref 2] and [2, null]; first shifts the
    // refs so that a second list can sit after another one.
    heap.push_back(array_cell({num(k), k + 1 < n ? ref(first + k + 1) : Value::null()}));
  }
  return heap;
}

// What export gives is written as value JSON, also as an element of a JSON
// array (a child's arguments); deeper trees are refused here rather than
// written as text no reader accepts.
TEST(ExportValue, RefusesTreesTooDeepForValueJson) {
  // Cell k of the list is exported at depth k, so 499 cells reach depth 498 and pass, and the
  // written text still parses when wrapped in an array as a child's arguments would be.
  const Heap deepest = linked_list(499);
  auto out = export_value(deepest, ref(0));
  ASSERT_TRUE(out.has_value());
  auto written = encode::encode_value(*out);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(json::Json::parse("[" + *written + "]").has_value());

  // At 500 cells the deepest cell sits at depth 499 and is refused, and a kDeep list fails with
  // the same message.
  for (std::uint32_t length : {500u, kDeep}) {
    auto refused = export_value(linked_list(length), ref(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "continuation encoding is invalid: collection nests too deeply to cross a host boundary");
  }
}

struct EqCase {
  const char* name;
  Heap heap;
  Value a;
  Value b;
  std::string expected;  // "true", "false" or the error's display text
};

TEST(StructuralEq, ComparesThroughTheHeapByLanguageRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is unequal to itself. The same ref is equal without a walk even when it loops, but two
  // distinct self-referencing arrays raise the cycle error. Closures in different cells are
  // unequal though their cells match, an inline object never equals a heap object, and a
  // difference in element 0 is found before the cycle in element 1.
  const EqCase cases[] = {
      {"true equals 1", {}, Value::boolean(true), num(1), "true"},
      {"1 equals true", {}, num(1), Value::boolean(true), "true"},
      {"false equals -0", {}, Value::boolean(false), num(-0.0), "true"},
      {"true is not 2", {}, Value::boolean(true), num(2), "false"},
      {"nan is not nan", {}, num(nan), num(nan), "false"},
      {"0 equals -0", {}, num(0), num(-0.0), "true"},
      {"undefined is not null", {}, Value::undefined(), Value::null(), "false"},
      {"string is not a number", {}, str("1"), num(1), "false"},
      {"self-referencing array equals itself", {array_cell({ref(0)})}, ref(0), ref(0), "true"},
      {"two self-referencing arrays",
       {array_cell({ref(0)}), array_cell({ref(1)})},
       ref(0),
       ref(1),
       "continuation encoding is invalid: cyclic collection comparison"},
      {"ref past the heap end", {array_cell({})}, ref(0), ref(9), "false"},
      {"closures in different cells", {env({}), closure(1, 0), closure(1, 0)}, ref(1), ref(2), "false"},
      {"arrays of equal elements",
       {array_cell({num(1), str("a")}), array_cell({Value::boolean(true), str("a")})},
       ref(0),
       ref(1),
       "true"},
      {"object with a missing key",
       {object_cell({{"a", num(1)}}), object_cell({{"b", num(1)}})},
       ref(0),
       ref(1),
       "false"},
      {"inline object with heap object", {object_cell({})}, obj({}), ref(0), "false"},
      {"inline objects", {array_cell({num(1)})}, obj({{"k", ref(0)}}), obj({{"k", ref(0)}}), "true"},
      {"first difference stops before a cycle",
       {array_cell({num(1), ref(0)}), array_cell({num(2), ref(1)})},
       ref(0),
       ref(1),
       "false"},
  };
  for (const auto& c : cases) {
    auto out = structural_eq(c.heap, c.a, c.b);
    EXPECT_EQ(out ? (*out ? "true" : "false") : out.error().display(), c.expected) << c.name;
  }
}

TEST(StructuralEq, LongListsNeedNoDeepStack) {
  const std::uint32_t n = kDeep;
  // Two equal lists of n cells sit side by side, the second's refs shifted by n, so comparing ref
  // 0 with ref n walks n levels deep.
  Heap heap = linked_list(n);
  Heap second = linked_list(n, n);
  heap.insert(heap.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  EXPECT_EQ(structural_eq(heap, ref(0), ref(n)), true);
  *heap.back().get_if<HeapCell::Array>() = {num(0), Value::null()};
  EXPECT_EQ(structural_eq(heap, ref(0), ref(n)), false);
}

TEST(AbsorbContinuation, MovesInlineCollectionsIntoTheHeapOnce) {
  Continuation c = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 1);
  // The local holds an array of an object, two collections, so absorption adds an array cell and
  // then an object cell.
  c.frames[0].locals[0] = arr({obj({{"k", num(1)}})});
  c.result = str("done");
  ASSERT_TRUE(absorb_continuation(c));
  EXPECT_EQ(cell_kinds(c.heap), (std::vector<std::string>{"array", "object"}));
  EXPECT_EQ(text(c.frames[0].locals[0]), R"({"t":"ref","v":0})");
  // Absorbing again finds only refs and leaves the heap at two cells.
  ASSERT_TRUE(absorb_continuation(c));
  EXPECT_EQ(c.heap.size(), 2u);
}

TEST(AbsorbContinuation, AbsorbsEveryPlaceThatHoldsValues) {
  Continuation c = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 1);
  // Each root place gets one empty array and two existing cells each hold one inline array, so
  // every place that absorption visits is exercised.
  c.frames[0].locals[0] = arr({});
  c.stack.push_back(arr({}));
  c.result = arr({});
  c.join = continuation::JoinState{};
  c.join->branches.push_back(continuation::JoinBranch{0, "b0", std::nullopt, {}, arr({}), std::nullopt});
  c.heap.push_back(boxed(arr({})));
  c.heap.push_back(object_cell({{"k", arr({})}}));
  ASSERT_TRUE(absorb_continuation(c));
  // The two heap cells keep their places; the six arrays follow in order.
  EXPECT_EQ(text(c.frames[0].locals[0]), R"({"t":"ref","v":2})");
  EXPECT_EQ(text(c.stack[0]), R"({"t":"ref","v":3})");
  EXPECT_EQ(text(*c.result), R"({"t":"ref","v":4})");
  EXPECT_EQ(text(*c.join->branches[0].result), R"({"t":"ref","v":5})");
  // Existing cells are visited after every root, in index order, so boxed cell 0 gets ref 6 and
  // object cell 1 gets ref 7.
  EXPECT_EQ(text(c.heap[0].get_if<HeapCell::Cell>()->value), R"({"t":"ref","v":6})");
  EXPECT_EQ(text(c.heap[1].get_if<HeapCell::Object>()->at("k")), R"({"t":"ref","v":7})");
  EXPECT_EQ(c.heap.size(), 8u);
}

struct GcCase {
  const char* name;
  Heap heap;
  std::vector<Value> locals;
  std::vector<std::uint32_t> iterating;
  std::vector<std::optional<std::uint32_t>> func_refs;
  std::vector<std::string> expected;
};

TEST(GcHeap, HolesUnreachableCellsAndTrimsTheEnd) {
  // In these cases a number local reaches nothing, and a hole before a live cell keeps the live
  // cell's index. An iterated cell survives while the cell it refers to goes. An empty func_refs
  // entry is skipped while a closure entry keeps its env, chains through boxed cells, objects and
  // envs are followed, and out-of-range indices in any root are ignored.
  const GcCase cases[] = {
      {"empty heap stays empty", {}, {}, {}, {}, {}},
      {"all unreachable becomes empty", {array_cell({}), object_cell({})}, {num(0)}, {}, {}, {}},
      {"hole before a live cell keeps its place", {array_cell({}), array_cell({})}, {ref(1)}, {}, {}, {"hole", "array"}},
      {"iterating keeps its own cell only",
       {array_cell({ref(1)}), array_cell({})},
       {},
       {0},
       {},
       {"array"}},
      {"closure reached through func_refs keeps its env",
       {env({}), closure(3, 0), array_cell({})},
       {},
       {},
       {std::nullopt, 1},
       {"env", "closure"}},
      {"cell chains, envs and objects are followed",
       {boxed(ref(1)), boxed(ref(2)), object_cell({{"e", ref(3)}}), env({4}), boxed(num(1)), array_cell({})},
       {ref(0)},
       {},
       {},
       {"cell", "cell", "object", "env", "cell"}},
      {"refs past the end are ignored", {array_cell({ref(9)})}, {ref(0), ref(7)}, {9}, {8}, {"array"}},
  };
  for (const auto& c : cases) {
    Continuation k = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 0);
    k.heap = c.heap;
    k.frames[0].locals = c.locals;
    k.iterating = c.iterating;
    k.func_refs = c.func_refs;
    gc_heap(k);
    EXPECT_EQ(cell_kinds(k.heap), c.expected) << c.name;
  }
}

TEST(GcHeap, MarksFromStackResultAndBranchResults) {
  Continuation c = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 0);
  c.heap = {array_cell({}), array_cell({}), array_cell({}), array_cell({})};
  c.stack.push_back(ref(0));
  c.result = ref(1);
  c.join = continuation::JoinState{};
  c.join->branches.push_back(continuation::JoinBranch{0, "b0", std::nullopt, {}, ref(3), std::nullopt});
  gc_heap(c);
  // Cell 2 is reached by nothing and becomes a hole, but it is not trimmed because live cell 3
  // follows it.
  EXPECT_EQ(cell_kinds(c.heap), (std::vector<std::string>{"array", "array", "hole", "array"}));
}

}  // namespace
}  // namespace nrx_state::heap
