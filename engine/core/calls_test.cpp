// Calls, closures, captured bindings and exception unwinding.
#include <gtest/gtest.h>

#include "engine/core/test_support.hpp"

namespace nrx_core::test {
namespace {

// One table case: the functions to put in an artifact, and the expected outcome as show() renders
// it.
struct Row {
  std::string name;
  std::vector<FunctionBuilder> functions;  // the first is the entry
  std::string outcome;
};

// Builds one artifact per row under the given semantics. A mismatch names both the semantics and
// the row.
void run_rows(std::string_view semantics, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    ArtifactBuilder artifact;
    artifact.semantics(semantics);
    for (const FunctionBuilder& f : row.functions) artifact.function(f);
    EXPECT_EQ(run(artifact.build()), row.outcome) << semantics << ": " << row.name;
  }
}

// Function 1 returns its two parameters as an array; parameter b defaults to 9.
FunctionBuilder pair_function() {
  // The defaults list has one entry per parameter, and the first parameter gets none.
  return FunctionBuilder(1)
      .params(2)
      .defaults({std::nullopt, ConstValue{9.0}})
      .new_array()
      .load(0)
      .array_push()
      .load(1)
      .array_push()
      .ret();
}

// The same call shapes run under both semantics, because argument binding follows the artifact's
// language.
TEST(Calls, ArgumentsByLanguage) {
  run_rows(kTs, {
                    {"fewer arguments leave undefined",
                     {FunctionBuilder(0).num(1).call(1, 1).ret(), pair_function()},
                     "completed [1,undefined]"},
                    {"extra arguments are dropped",
                     {FunctionBuilder(0).num(1).num(2).num(3).call(1, 3).ret(), pair_function()},
                     "completed [1,2]"},
                    {"the caller continues after the call",
                     {FunctionBuilder(0).num(1).num(2).call(1, 2).length().ret(), pair_function()},
                     "completed 2"},
                    {"too few values for the arguments",
                     {FunctionBuilder(0).num(1).call(1, 2).ret(), pair_function()},
                     "failed: operand stack underflow"},
                });
  // Py reports argument-count errors against run().
  run_rows(kPy, {
                    {"a missing argument takes its default",
                     {FunctionBuilder(0).num(1).call(1, 1).ret(), pair_function()},
                     "completed [1,9]"},
                    {"too many arguments",
                     {FunctionBuilder(0).num(1).num(2).num(3).call(1, 3).ret(), pair_function()},
                     "failed: run() takes 2 positional arguments but 3 were given"},
                    {"a missing argument without default names run()",
                     {FunctionBuilder(0).call(1, 0).ret(), pair_function()},
                     "failed: run() missing 2 required positional argument(s)"},
                });
}

TEST(Calls, Recursion) {
  // f(n) = n < 1 ? 0 : n + f(n - 1)
  FunctionBuilder sum(1);
  // A forward label is placed later by place(), which lets the base case sit after the recursive
  // path.
  Label base = sum.forward();
  // If n < 1, control jumps to base. Otherwise this computes n + f(n - 1), so f(10) = 10 + 9 + … +
  // 1 = 55.
  sum.params(1).load(0).num(1).lt().jump_if_true(base).load(0).load(0).num(1).sub().call(1, 1).add().ret();
  sum.place(base).num(0).ret();
  run_rows(kTs, {{"sum to 10", {FunctionBuilder(0).num(10).call(1, 1).ret(), sum}, "completed 55"}});
}

TEST(Calls, ClosuresAndEnvironments) {
  // Function 1, called as a closure: local 0 is its environment, local 1 its
  // parameter; it adds the parameter to slot 0 and returns the new value.
  FunctionBuilder adder = FunctionBuilder(1)
                              .params(1)
                              .locals(2)
                              .load(0)
                              .load(0)
                              .env_get(0)
                              .load(1)
                              .add()
                              .env_set(0)
                              .load(0)
                              .env_get(0)
                              .ret();
  // Local 0 holds a cell of 100; locals 1 and 2 hold two closures over it.
  auto two_closures = [] {
    // Builds two separate environments, each with one slot naming the same cell.
    return FunctionBuilder(0)
        .num(100)
        .new_cell()
        .store(0)
        .load(0)
        .new_env(1)
        .new_closure(1)
        .store(1)
        .load(0)
        .new_env(1)
        .new_closure(1)
        .store(2);
  };
  // Traces: 100 + 5 gives 105. The second closure then adds 1 to the shared cell's 105, giving
  // 106. EnvSlot lifts the cell out of a fresh environment into another, giving 100 + 7 = 107.
  run_rows(
      kTs,
      {
          {"a closure call sees its environment in local 0",
           {two_closures().load(1).num(5).call_closure(1).ret(), adder},
           "completed 105"},
          {"closures over one cell share it",
           {two_closures().load(1).num(5).call_closure(1).pop().load(2).num(1).call_closure(1).ret(), adder},
           "completed 106"},
          {"EnvSlot takes a cell from an environment to build another",
           {two_closures().load(0).new_env(1).env_slot(0).new_env(1).new_closure(1).num(7).call_closure(1).ret(),
            adder},
           "completed 107"},
          {"a closure needs a local for its environment",
           {FunctionBuilder(0).new_env(0).new_closure(1).num(1).call_closure(1).ret(),
            FunctionBuilder(1).params(1).load(0).ret()},
           "failed: closure locals do not cover its environment and parameters"},
          {"CallClosure of a number",
           {FunctionBuilder(0).num(1).call_closure(0).ret()},
           "failed: callback is not a function"},
          {"CallClosure of an environment",
           {FunctionBuilder(0).new_env(0).call_closure(0).ret()},
           "failed: callback is not a function"},
          {"NewClosure of a missing function",
           {FunctionBuilder(0).new_env(0).new_closure(9).ret()},
           "failed: missing function 9"},
          {"NewClosure over a cell",
           {FunctionBuilder(0).num(1).new_cell().new_closure(0).ret()},
           "failed: closure requires an environment"},
          {"NewEnv of a number",
           {FunctionBuilder(0).num(1).new_env(1).ret()},
           "failed: environment slot requires a cell"},
          {"NewEnv with too few values",
           {FunctionBuilder(0).num(1).new_cell().new_env(2).ret()},
           "failed: operand stack underflow"},
          {"EnvGet of a number",
           {FunctionBuilder(0).num(1).env_get(0).ret()},
           "failed: EnvGet requires an environment"},
          {"EnvSet of a number",
           {FunctionBuilder(0).num(1).num(2).env_set(0).ret()},
           "failed: EnvSet requires an environment"},
          {"EnvSlot of a number",
           {FunctionBuilder(0).num(1).env_slot(0).ret()},
           "failed: EnvSlot requires an environment"},
          {"EnvGet of a cell",
           {FunctionBuilder(0).num(1).new_cell().env_get(0).ret()},
           "failed: captured binding requires an environment"},
          {"EnvGet past the slots",
           {FunctionBuilder(0).num(1).new_cell().new_env(1).env_get(3).ret()},
           "failed: environment slot 3 is out of range"},
          {"LoadFunc of a missing function", {FunctionBuilder(0).load_func(9).ret()}, "failed: missing function 9"},
      });
}

TEST(Calls, LoadFuncMemoisesOneClosure) {
  // Function 0 loads function 3 twice and compares the two references.
  auto engine = start(ArtifactBuilder()
                          .function(FunctionBuilder(0).load_func(3).load_func(3).same().ret())
                          .function(FunctionBuilder(3).num(1).ret())
                          .build());
  ASSERT_TRUE(engine);
  // A budget of 2 runs exactly the two LoadFunc steps, leaving the heap to inspect before the
  // comparison.
  ASSERT_EQ(show(engine->run_until_host(2)), "budget exhausted");
  const auto& c = engine->continuation;
  ASSERT_EQ(c.func_refs.size(), 4u);
  EXPECT_FALSE(c.func_refs[0]);
  EXPECT_EQ(c.func_refs[3], 1u);
  EXPECT_TRUE(c.heap[0].is<HeapCell::Env>());
  EXPECT_EQ(c.heap[1].get_if<HeapCell::Closure>()->env, 0u);
  // Two cells in total show that the second LoadFunc allocated nothing.
  EXPECT_EQ(c.heap.size(), 2u);
  EXPECT_EQ(show(run_to_end(*engine).outcome), "completed true");
}

TEST(Calls, StaleSlotFailsOnlyWhenUsed) {
  // Heap cell 0 is the Cell and cell 1 the Env, stored in local 0. The later EnvSlot and EnvGet
  // both read slot 0.
  auto engine = start(program(
      FunctionBuilder().num(1).new_cell().new_env(1).store(0).load(0).env_slot(0).pop().load(0).env_get(0).ret()));
  ASSERT_TRUE(engine);
  // Four steps reach just past the Store. The Cell is then replaced by a Hole behind the
  // environment's back.
  ASSERT_EQ(show(engine->run_until_host(4)), "budget exhausted");
  engine->continuation.heap[0] = HeapCell{HeapCell::Hole{}};
  EXPECT_EQ(show(run_to_end(*engine).outcome), "failed: captured binding is not a cell");
  // Instructions 0 to 7 run (Num through the second Load), so the failure is at EnvGet, index 8.
  EXPECT_EQ(engine->continuation.frames[0].pc, 8u);  // EnvSlot and Pop passed
}

TEST(Exceptions, Unwinding) {
  // Function 1 leaves junk on the stack and throws "x".
  FunctionBuilder thrower = FunctionBuilder(1).num(1).num(2).str("x").throw_();
  // The handler is opened with 100 on the stack. The callee's junk, the 5 and the callee's frame
  // are all discarded before "x" is pushed.
  auto caught_in_caller = [] {
    FunctionBuilder f(0);
    Label handler = f.forward();
    f.num(100).push_try(handler).num(5).call(1, 0).ret();
    return f.place(handler).add().ret();  // 100 + "x": the stack was cut back to [100]
  };
  // Function 2 opens a try block and returns; its handler goes with its frame.
  FunctionBuilder returns_in_try(2);
  // This handler must never run: after function 2 returns, the caller's "boom" has no handler left
  // and fails.
  Label unused = returns_in_try.forward();
  returns_in_try.push_try(unused).num(1).ret().place(unused).str("wrong handler").ret();
  // PopTry removes the inner handler, so "y" reaches the outer one, whose code simply returns the
  // thrown value.
  auto nested = [] {
    FunctionBuilder f(0);
    Label outer = f.forward(), inner = f.forward();
    f.push_try(outer).push_try(inner).pop_try().str("y").throw_();
    f.place(inner).str("inner").ret();
    return f.place(outer).ret();
  };
  run_rows(kTs,
           {
               {"a throw in a callee is caught by its caller", {caught_in_caller(), thrower}, "completed \"100x\""},
               {"Return removes the frame's handlers",
                {FunctionBuilder(0).call(2, 0).pop().str("boom").throw_(), returns_in_try},
                "failed: boom"},
               {"PopTry closes the innermost block", {nested()}, "completed \"y\""},
               {"Throw of an empty stack", {FunctionBuilder(0).throw_()}, "failed: operand stack underflow"},
           });
}

TEST(Exceptions, CaughtThrowContinuesWithoutCheckpoint) {
  FunctionBuilder f;
  Label handler = f.forward();
  f.push_try(handler).str("e").throw_().place(handler).ret();
  auto engine = start(program(f));
  ASSERT_TRUE(engine);
  // Only one persist request appears across the whole run, so the caught throw queued none of its
  // own. Its handler is also gone afterwards.
  Transcript t = drive(*engine, {confirm(1)});
  EXPECT_EQ(t.request_names(), (std::vector<std::string>{"persist_checkpoint"}));
  EXPECT_EQ(show(t.outcome), "completed \"e\"");
  EXPECT_TRUE(engine->continuation.try_stack.empty());
}

TEST(Exceptions, HandlerOfAReturnedFrame) {
  auto engine = start(program(FunctionBuilder().str("e").throw_()));
  ASSERT_TRUE(engine);
  // The pushed handler names a frame beyond the single running frame. Throw_value therefore keeps
  // fewer frames than the handler needs and fails.
  engine->continuation.try_stack.push_back({0, std::nullopt, 0, 3});
  EXPECT_EQ(show(engine->run_until_host(kDriverBudget)), "failed: try handler frame is no longer active");
}

}  // namespace
}  // namespace nrx_core::test
