// Starting an execution with arguments, resuming one from a stored
// continuation, and decoding stored argument lists.
#include "engine/core/lifecycle.hpp"

#include <gtest/gtest.h>

#include "engine/core/test_support.hpp"
#include "engine/core/wire.hpp"
#include "engine/state/encode.hpp"

namespace nrx_core::test {
namespace {

using nrx_state::continuation::Continuation;

// Joins shown values with single spaces and gives an empty string for an empty list; it serves
// both frame locals and decoded argument lists.
std::string locals_text(const std::vector<Value>& locals) {
  std::string text;
  for (const Value& local : locals) {
    if (!text.empty()) text += ' ';
    text += show(local);
  }
  return text;
}

TEST(Start, BindsArgumentsByLanguage) {
  // A function of two parameters and three locals; the second parameter
  // defaults to 1 where `with_default` is set.
  struct Row {
    std::string_view semantics;
    bool with_default;
    std::vector<double> args;
    std::string locals_or_error;
  };
  // The ts rows show extra arguments dropped and defaults ignored, the py rows show arity errors
  // and defaults, and the rust rows expect the same results as py; the third local lies past the
  // parameters and stays undefined.
  const Row rows[] = {
      {kTs, false, {5, 6, 7}, "5 6 undefined"},
      {kTs, false, {}, "undefined undefined undefined"},
      {kTs, true, {5}, "5 undefined undefined"},
      {kPy, true, {}, "run() missing 2 required positional argument(s)"},
      {kPy, true, {5}, "5 1 undefined"},
      {kPy, false, {5}, "run() missing 1 required positional argument(s)"},
      {kPy, false, {5, 6, 7}, "run() takes 2 positional arguments but 3 were given"},
      {kRust, true, {5}, "5 1 undefined"},
      {kRust, false, {5, 6}, "5 6 undefined"},
  };
  for (const Row& row : rows) {
    // Each row builds a fresh function whose body only pushes 0 and returns, so its locals after
    // start come from binding alone.
    FunctionBuilder f = FunctionBuilder().params(2).locals(3).num(0).ret();
    // The nullopt entry keeps the first parameter required; only the second defaults to 1.
    if (row.with_default) f.defaults({std::nullopt, ConstValue{1.0}});
    std::vector<Value> args;
    for (double a : row.args) args.push_back(Value::number(a));
    auto engine = Engine::start_with_args(program(f, row.semantics), "run1", nrx_ir::EngineCaps::current(), args);
    // The locals text and the error text share one expected column, so a row can expect either.
    std::string got = engine ? locals_text(engine->continuation.frames[0].locals) : engine.error().display();
    EXPECT_EQ(got, row.locals_or_error) << row.semantics << " with " << row.args.size() << " arguments";
  }
}

// kTooManyArgs has a fixed plural, so one parameter still reads "1 positional arguments".
TEST(Start, PluralStaysForOneParameter) {
  auto engine = Engine::start_with_args(program(FunctionBuilder().params(1).ret(), kPy), "run1",
                                        nrx_ir::EngineCaps::current(), {Value::number(1), Value::number(2)});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().display(), "run() takes 1 positional arguments but 2 were given");
}

// Starting refuses the version with its own validation text; binding, called below, has a
// different message, and both are pinned.
TEST(Start, UnsupportedSemanticsIsRefusedByValidation) {
  auto engine = Engine::start_with_args(program(FunctionBuilder().ret(), "go.subset.v1"), "run1",
                                        nrx_ir::EngineCaps::current(), {});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().display(), "language_semantics_version `go.subset.v1` is not supported");
  // Binding itself names the version it does not know.
  std::vector<Value> locals(1);
  // Direct call with a one-slot span, no defaults and no arguments.
  auto bound = lifecycle::bind_program_args("go.subset.v1", 1, {}, {}, locals);
  EXPECT_EQ(bound.error().display(), "unsupported language semantics `go.subset.v1`");
}

// The object argument is stored on the heap and the parameter holds "ref 0"; the heap then holds
// two entries, and the program reads `k` and returns [1].
TEST(Start, ObjectArgumentArrivesAsHeapReference) {
  auto engine = start(program(FunctionBuilder().params(1).load(0).get_prop("k").ret()),
                      {Value::object({{"k", Value::array({Value::number(1)})}})});
  ASSERT_TRUE(engine);
  const auto& c = engine->continuation;
  EXPECT_EQ(show(c.frames[0].locals[0]), "ref 0");
  EXPECT_EQ(c.heap.size(), 2u);
  EXPECT_EQ(c.execution_id, "run1");
  EXPECT_EQ(c.artifact_hash, "test-artifact");
  EXPECT_EQ(show(run_to_end(*engine).outcome), "completed [1]");
}

// A continuation of a program stopped by its budget after three instructions.
Continuation stopped_continuation(const Artifact& artifact) {
  // Runs with a budget of three instructions, stopping the counting loop part-way.
  auto engine = start(artifact);
  EXPECT_EQ(show(engine->run_until_host(3)), "budget exhausted");
  return engine->continuation;
}

// Counts local 0 up from 0 while it is below 10, so it returns 10; the body is 12 instructions,
// the count the pc messages below expect.
Artifact counting_program() {
  FunctionBuilder f;
  f.num(0).store(0);
  Label top = f.label();
  f.load(0).num(1).add().store(0).load(0).num(10).lt().jump_if_true(top);
  return program(f.load(0).ret());
}

TEST(Resume, ContinuesAStoredContinuation) {
  Artifact artifact = counting_program();
  // The stopped continuation goes through encoding and decoding, so the resume runs from its
  // stored text.
  auto text = nrx_state::encode::encode_continuation(stopped_continuation(artifact));
  ASSERT_TRUE(text);
  auto decoded = nrx_state::encode::decode_continuation(*text);
  ASSERT_TRUE(decoded);
  auto engine = Engine::resume(artifact, std::move(*decoded), nrx_ir::EngineCaps::current());
  ASSERT_TRUE(engine) << engine.error().display();
  // A freshly resumed engine reports itself as not persisted.
  EXPECT_FALSE(engine->persisted);
  EXPECT_EQ(show(run_to_end(*engine).outcome), "completed 10");
}

// Each row spoils a fresh stopped continuation; the first row spoils artifact, format and frames
// together and expects the artifact error, so that check comes first.
TEST(Resume, ChecksInOrder) {
  struct Row {
    std::string name;
    std::function<void(Continuation&)> spoil;
    std::string error;
  };
  const Row rows[] = {
      {"other artifact, before anything else",
       [](Continuation& c) {
         c.artifact_hash = "other";
         c.engine_format_version = 2;
         c.frames.clear();
       },
       "continuation is pinned to artifact `other`, got `test-artifact`"},
      {"format version", [](Continuation& c) { c.engine_format_version = 2; },
       "continuation format version 2 is incompatible with engine format 1"},
      {"language", [](Continuation& c) { c.language_semantics_version = "py.subset.v1"; },
       "continuation language_semantics_version `py.subset.v1` does not match artifact `ts.subset.v1`"},
      {"frame function", [](Continuation& c) { c.frames[0].func_id = 4; }, "frame function 4 is missing"},
      {"frame locals", [](Continuation& c) { c.frames[0].locals.emplace_back(); },
       "frame locals 2 does not match local_count 1"},
      {"pc at the end", [](Continuation& c) { c.frames[0].pc = 12; },
       "pc 12 is out of range in function 0 (12 instructions)"},
      {"an upper frame",
       [](Continuation& c) {
         // The copied frame is valid; only the upper copy gets a bad pc, so validation must walk
         // past the bottom frame.
         c.frames.push_back(c.frames[0]);
         c.frames[1].pc = 99;
       },
       "pc 99 is out of range in function 0 (12 instructions)"},
  };
  Artifact artifact = counting_program();
  for (const Row& row : rows) {
    Continuation c = stopped_continuation(artifact);
    row.spoil(c);
    auto engine = Engine::resume(artifact, std::move(c), nrx_ir::EngineCaps::current());
    ASSERT_FALSE(engine) << row.name;
    EXPECT_EQ(engine.error().display(), row.error) << row.name;
  }
}

// A continuation may hold an inline array in a local; resume moves it to the heap as "ref 0", and
// Length still sees 2.
TEST(Resume, AbsorbsInlineCollections) {
  Artifact artifact = program(FunctionBuilder().load(0).length().ret());
  auto engine = start(artifact);
  Continuation c = engine->continuation;
  c.frames[0].locals[0] = Value::array({Value::number(1), Value::number(2)});
  auto resumed = Engine::resume(artifact, std::move(c), nrx_ir::EngineCaps::current());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(show(resumed->continuation.frames[0].locals[0]), "ref 0");
  EXPECT_EQ(show(run_to_end(*resumed).outcome), "completed 2");
}

// Rows cover an empty list, nested values, a non-array top level, truncated text, a missing tag
// and an unknown tag.
TEST(Wire, DecodesStoredArgumentLists) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"[]", ""},
      {R"([{"t":"number","v":1},{"t":"array","v":[{"t":"string","v":"a"}]}])", "1 [\"a\"]"},
      {R"({"t":"number","v":1})", "program args must be an array"},
      {"[", "continuation encoding is invalid: unexpected end"},
      {R"([{"v":1}])", "continuation encoding is invalid: missing field `t`"},
      {R"([{"t":"cell","v":1}])", "unsupported value encoding"},
  };
  for (const Row& row : rows) {
    auto values = wire::decode_args_array(row.text);
    // The decoded values are shown with the same space-joined format as frame locals, and errors
    // by their display text.
    EXPECT_EQ(values ? locals_text(*values) : values.error().display(), row.expected) << row.text;
  }
}

}  // namespace
}  // namespace nrx_core::test
