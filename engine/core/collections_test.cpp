// Objects, arrays, indexing, Length and the iteration guard.
#include <gtest/gtest.h>

#include "engine/core/test_support.hpp"

namespace nrx_core::test {
namespace {

// One case: the program to run and the exact outcome text that run reports for it.
struct Row {
  std::string name;
  FunctionBuilder code;
  std::string outcome;
};

// A mismatch names both the semantics and the row.
void run_rows(std::string_view semantics, const std::vector<Row>& rows) {
  for (const Row& row : rows)
    EXPECT_EQ(run(program(row.code, semantics)), row.outcome) << semantics << ": " << row.name;
}

// Pushes a reference to the array [10, 20, 30].
FunctionBuilder& push_array3(FunctionBuilder& f) {
  // Each ArrayPush pops the pushed number and leaves the array reference, so the chain ends with
  // only that reference on the stack.
  return f.new_array().num(10).array_push().num(20).array_push().num(30).array_push();
}

// Returns a new builder on each call, so every row starts from its own program.
FunctionBuilder array3() {
  FunctionBuilder f;
  push_array3(f);
  return f;
}

// The key-order row shows members sorted by byte order, "B" before "a" before "b"; an array counts
// as no object for both SetProp and GetProp.
TEST(Collections, Objects) {
  run_rows(
      kTs,
      {
          {"SetProp keeps the object on the stack", FunctionBuilder().new_object().num(1).set_prop("a").ret(),
           "completed {\"a\":1}"},
          {"a second SetProp replaces the value",
           FunctionBuilder().new_object().num(1).set_prop("a").num(2).set_prop("a").get_prop("a").ret(), "completed 2"},
          {"members are kept in key order",
           FunctionBuilder().new_object().num(1).set_prop("b").num(2).set_prop("a").num(3).set_prop("B").ret(),
           "completed {\"B\":3,\"a\":2,\"b\":1}"},
          {"GetProp of a missing key", FunctionBuilder().new_object().get_prop("x").ret(), "completed undefined"},
          {"SetProp on a number", FunctionBuilder().num(1).num(2).set_prop("a").ret(),
           "failed: SetProp requires an object"},
          {"SetProp on an array", FunctionBuilder().new_array().num(2).set_prop("a").ret(),
           "failed: SetProp requires an object"},
          {"GetProp on a string", FunctionBuilder().str("s").get_prop("a").ret(), "failed: GetProp requires an object"},
          {"GetProp on an array", FunctionBuilder().new_array().get_prop("a").ret(),
           "failed: GetProp requires an object"},
          {"GetProp on an empty stack", FunctionBuilder().get_prop("a").ret(), "failed: operand stack underflow"},
      });
}

// In the ArrayIndex row the stack holds the array and 20; store(0) takes 20, length turns the
// array into 3, and load(0) with add gives 23, which shows the array stayed underneath.
TEST(Collections, Arrays) {
  run_rows(kTs, {
                    {"ArrayPush appends", array3().ret(), "completed [10,20,30]"},
                    {"ArrayPush on an object", FunctionBuilder().new_object().num(1).array_push().ret(),
                     "failed: ArrayPush requires an array"},
                    {"ArrayPush on a number", FunctionBuilder().num(0).num(1).array_push().ret(),
                     "failed: ArrayPush requires an array"},
                    {"ArrayIndex keeps the array under the element",
                     array3().array_index(1).store(0).length().load(0).add().ret(), "completed 23"},
                    {"ArrayIndex past the end", array3().array_index(3).ret(), "completed undefined"},
                    {"ArrayIndex on an object", FunctionBuilder().new_object().array_index(0).ret(),
                     "failed: ArrayIndex requires an array"},
                    {"Length", array3().length().ret(), "completed 3"},
                    {"Length of a string", FunctionBuilder().str("abc").length().ret(),
                     "failed: length requires a collection"},
                    {"Length of an object", FunctionBuilder().new_object().length().ret(),
                     "failed: length requires a list or array"},
                });
}

TEST(Collections, IndexingJavaScriptRules) {
  // The same outcomes hold under kTs and kRust: -1 and 3 read as undefined, 1.5 and NaN are not
  // integers, true is no number, and 1e19 is beyond 2^63.
  for (std::string_view semantics : {kTs, kRust}) {
    run_rows(
        semantics,
        {
            {"GetIndex", array3().num(2).get_index().ret(), "completed 30"},
            {"GetIndex -1", array3().num(-1).get_index().ret(), "completed undefined"},
            {"GetIndex at the length", array3().num(3).get_index().ret(), "completed undefined"},
            {"GetIndex 1.5", array3().num(1.5).get_index().ret(), "failed: index must be an integer"},
            {"GetIndex true", array3().boolean(true).get_index().ret(), "failed: arithmetic requires numbers"},
            {"GetIndex on a number", FunctionBuilder().num(1).num(0).get_index().ret(),
             "failed: index requires a collection"},
            {"GetIndex with a string index on an object", FunctionBuilder().new_object().str("a").get_index().ret(),
             "failed: arithmetic requires numbers"},
            {"GetIndex on an object", FunctionBuilder().new_object().num(0).get_index().ret(),
             "failed: index requires a list or array"},
            {"GetIndex 1e19", array3().num(1e19).get_index().ret(), "failed: index is out of range"},
            {"SetIndex replaces", array3().num(0).num(5).set_index().ret(), "completed [5,20,30]"},
            {"SetIndex at the length", array3().num(3).num(5).set_index().ret(),
             "failed: index assignment is out of range"},
            {"SetIndex -1", array3().num(-1).num(5).set_index().ret(), "failed: index assignment is out of range"},
            {"SetIndex on a string", FunctionBuilder().str("s").num(0).num(5).set_index().ret(),
             "failed: index assignment requires a collection"},
            {"SetIndex on an object", FunctionBuilder().new_object().num(0).num(5).set_index().ret(),
             "failed: index assignment requires a list or array"},
            {"SetIndex NaN", array3().num(std::nan("")).num(5).set_index().ret(), "failed: index must be an integer"},
        });
  }
}

TEST(Collections, IndexingPythonRules) {
  // A try block around the GetIndex returns what it catches.
  auto caught = [](double index) {
    FunctionBuilder f;
    // The handler label is reserved before the try, so the throw from GetIndex can jump forward to
    // it, where the caught value is returned.
    Label handler = f.forward();
    push_array3(f.push_try(handler)).num(index).get_index().pop_try().ret();
    return f.place(handler).ret();
  };
  run_rows(kPy,
           {
               {"GetIndex -1 counts from the end", array3().num(-1).get_index().ret(), "completed 30"},
               {"GetIndex true is 1", array3().boolean(true).get_index().ret(), "completed 20"},
               {"GetIndex -4 throws", array3().num(-4).get_index().ret(), "failed: IndexError"},
               {"GetIndex 3 throws, caught", caught(3), "completed \"IndexError\""},
               {"GetIndex -4 throws, caught", caught(-4), "completed \"IndexError\""},
               {"SetIndex -1 replaces the last", array3().num(-1).num(5).set_index().ret(), "completed [10,20,5]"},
               {"SetIndex -4", array3().num(-4).num(5).set_index().ret(), "failed: index assignment is out of range"},
               {"SetIndex 3", array3().num(3).num(5).set_index().ret(), "failed: index assignment is out of range"},
           });
}

// The guard blocks ArrayPush and SetIndex on the watched array only, never reads, other arrays, or
// writes after UnwatchIter.
TEST(Collections, IterationGuard) {
  // Local 0 holds [10, 20, 30]; the loop's array is watched.
  auto watched = [] { return array3().store(0).load(0).watch_iter(); };
  // In the nested row two WatchIter entries for one array and one UnwatchIter still leave an
  // entry, so ArrayPush fails.
  run_rows(
      kTs,
      {
          {"ArrayPush while iterating", watched().load(0).num(1).array_push().ret(),
           "failed: cannot change a collection while it is being iterated"},
          {"SetIndex while iterating", watched().load(0).num(0).num(1).set_index().ret(),
           "failed: cannot change a collection while it is being iterated"},
          {"SetIndex guard comes before the index check", watched().load(0).str("x").num(1).set_index().ret(),
           "failed: cannot change a collection while it is being iterated"},
          {"reads are not guarded", watched().load(0).num(1).get_index().ret(), "completed 20"},
          {"after UnwatchIter", watched().unwatch_iter().load(0).num(1).array_push().length().ret(), "completed 4"},
          {"nested loops over one array", watched().watch_iter().unwatch_iter().load(0).num(1).array_push().ret(),
           "failed: cannot change a collection while it is being iterated"},
          {"another array may change", watched().new_array().num(1).array_push().length().ret(), "completed 1"},
          {"WatchIter of a number", FunctionBuilder().num(1).watch_iter().ret(),
           "failed: for requires a list or array"},
          {"UnwatchIter with no loop", FunctionBuilder().unwatch_iter().ret(), "failed: unwatch without an active for"},
          {"WatchIter keeps the array on the stack", array3().watch_iter().length().ret(), "completed 3"},
      });
}

TEST(Collections, GuardSurvivesACheckpoint) {
  // iterating is part of the continuation: an engine resumed from it refuses too.
  auto artifact = program(array3().store(0).load(0).watch_iter().pop().load(0).num(1).array_push().ret());
  // With a budget of 10 the run stops before the program ends, leaving the loop's watch in place.
  auto engine = start(artifact);
  ASSERT_EQ(show(engine->run_until_host(10)), "budget exhausted");
  // The array is the first cell allocated, so its index is 0, and the program never unwatches it.
  EXPECT_EQ(engine->continuation.iterating, (std::vector<std::uint32_t>{0}));
  // The resumed engine takes the iterating list from the continuation, so the later ArrayPush on
  // local 0 still meets the guard.
  auto resumed = Engine::resume(artifact, engine->continuation, nrx_ir::EngineCaps::current());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(show(run_to_end(*resumed).outcome), "failed: cannot change a collection while it is being iterated");
}

}  // namespace
}  // namespace nrx_core::test
