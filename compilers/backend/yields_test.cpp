// Programs whose stretches pass the engine's budget, cut by the back end's own
// yields and run through the real driver: they complete with the program's
// answer, yield about once per margin's worth of work, never inside a group,
// and recover from a crash at a yield without repeating an
// effect. Programs that fit are lowered as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/test_sizes.hpp"
#include "compilers/backend/ir_text.hpp"
#include "compilers/backend/test_support.hpp"
#include "engine/host-sqlite/test_support.hpp"

namespace nrx_backend {
namespace {

using namespace ir_text;
using nrx_host_sqlite::HostError;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::Value;
using norvane_system::paths::TempDir;
using test::compiled;
using test::shown;

// What these tests count is the yields' commits, not the disk's syncs: the
// databases go to memory-backed storage where the machine has it.
class MemoryBackedTemp : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  }
};
const auto* const kMemoryBackedTemp = ::testing::AddGlobalTestEnvironment(new MemoryBackedTemp);

Value numbers(int n) {
  Value::Array out;
  for (int i = 1; i <= n; ++i) out.push_back(Value::number(i));
  return Value::array(std::move(out));
}

// The two largest runs, smaller under the sanitizers.
constexpr int kSum = nrx_base::test::sized(10000, 2000), kRecords = nrx_base::test::sized(1000, 200);

// Records {k, i} whose keys repeat: a stable sort keeps each key's i rising.
Value records(int n) {
  Value::Array out;
  for (int i = 0; i < n; ++i) out.push_back(Value::object({{"i", Value::number(i)}, {"k", Value::number(i * 7 % 100)}}));
  return Value::array(std::move(out));
}

// Every effect answers its input; `calls` counts them by key.
struct Driven {
  TempDir dir;
  std::string path = dir.file("engine.db");
  std::map<std::string, int> calls;

  SqliteHost host() {
    SqliteHost h = nrx_host_sqlite::test::open_host(path, "e1");
    h.set_effect_provider([this](std::string_view key, const Value& input,
                                 const nrx_host_sqlite::EffectCaller&) -> std::expected<Value, HostError> {
      ++calls[std::string(key)];
      return input;
    });
    return h;
  }
};

struct Ran {
  std::string shown;
  std::uint32_t yields = 0;
};

Ran run(const std::string& ir, std::vector<Value> args = {}) {
  Driven driven;
  SqliteHost host = driven.host();
  std::string result = shown(nrx_host_sqlite::runtime::start_execution_with_args(host, compiled(ir), "e1", std::move(args)));
  return {result, host.crash.hits["after_register_timer"]};
}

// The instructions of the entry function, by name.
std::vector<std::string_view> entry_ops(const std::string& artifact) {
  auto decoded = nrx_ir::encode::decode_artifact(artifact);
  EXPECT_TRUE(decoded);
  std::vector<std::string_view> out;
  if (!decoded) return out;
  for (const auto& instruction : decoded->function(decoded->program.entry)->instructions) {
    out.push_back(nrx_ir::opcode_name(instruction.opcode()));
  }
  return out;
}

std::vector<Text> repeated(int n, const Text& statement) { return std::vector<Text>(n, statement); }

const Text x = var(1), y = var(2), i = var(3), acc = var(4), j = var(5), e = var(6);

Text counting(int binding, int to, const std::vector<Text>& body) {
  return while_(bin("lt", var(binding), num(to)), body, {declare(binding, num(0))}, {assign(var(binding), num(1), "add")});
}

// row => the sum of row's numbers, by a while loop.
const Text row_sum =
    lambda({11}, {declare(12, num(0)),
                  while_(bin("lt", var(14), length(var(11))), {assign(var(12), index(var(11), var(14)), "add")},
                         {declare(14, num(0))}, {assign(var(14), num(1), "add")}),
                  ret(var(12))});

struct LongRun {
  const char* name;
  std::string ir;
  std::vector<Value> args;
  std::string expected;
  std::uint32_t most_yields;  // about n x cost / margin, never one per round
};

void PrintTo(const LongRun& run, std::ostream* out) { *out << run.name; }

// One test each, so that the slow ones run side by side.
std::vector<LongRun> long_runs() {
  return {
      {"a sum of 10,000 numbers",
       program({1}, {declare(4, num(0)), for_each(2, true, x, {assign(acc, y, "add")}), ret(acc)}), {numbers(kSum)},
       fmt::format("completed {}", kSum * (kSum + 1) / 2), kSum / 10},
      {"a Python sum with the loop variable declared outside",
       program({1}, {declare(2), declare(4, num(0)), for_each(2, false, x, {assign(acc, y, "add")}), ret(acc)},
               "py.subset.v1"),
       {numbers(3000)}, "completed 4501500", 300},
      {"a nested loop of 100 x 100",
       program({}, {declare(4, num(0)), counting(3, 100, {counting(5, 100, {assign(acc, bin("mul", i, j), "add")})}),
                    ret(acc)}),
       {}, "completed 24502500", 1500},
      {"a while loop with break and continue",
       program({}, {declare(4, num(0)),
                    while_(boolean(true),
                           {if_(bin("ge", i, num(5000)), {brk()}), if_(bin("eq", bin("rem", i, num(2)), num(1)), {cont()}),
                            assign(acc, i, "add")},
                           {declare(3, num(0))}, {assign(i, num(1), "add")}),
                    ret(acc)}),
       {}, "completed 6247500", 1000},
      {"toFixed in a loop: a body that yields inside yields once a round",
       program({1}, {declare(4, str("")), for_each(2, true, x, {assign(acc, builtin("to_fixed", {y, num(2)}))}), ret(acc)}),
       {numbers(1000)}, R"(completed "1000.00")", 1000},
      {"a long straight-line stretch",
       program({}, concat({declare(4, num(0))}, concat(repeated(300, assign(acc, num(1), "add")), {ret(acc)}))), {},
       "completed 300", 8},
      {"one large literal",
       program({}, {ret(length(arr(repeated(400, obj({{"a", num(1)}})))))}), {}, "completed 400", 12},
      {"a helper with a loop, called in a loop",
       document({function(0, "main", {1},
                          {declare(4, num(0)), for_each(2, true, x, {assign(acc, call(1, {y}), "add")}), ret(acc)}, true),
                 function(1, "sum_below", {10},
                          {declare(11, num(0)),
                           while_(bin("lt", var(12), var(10)), {assign(var(11), var(12), "add")}, {declare(12, num(0))},
                                  {assign(var(12), num(1), "add")}),
                           ret(var(11))})}),
       {Value::array(Value::Array(200, Value::number(50)))}, "completed 245000", 2000},
      {"a helper that returns from inside its loop, its default parameter taken",
       document({function(0, "main", {1},
                          {declare(4, num(0)), counting(3, 40, {assign(acc, call(2, {x}), "add")}), ret(acc)}, true),
                 R"({"id":2,"name":"first_over","params":[{"binding":20},{"binding":21,"default":{"k":"number","v":90}}],)"
                 R"("body":[)" + join({for_each(22, true, var(20), {if_(bin("gt", var(22), var(21)), {ret(var(22))})}),
                                       ret(num(-1))}) + "]}"}),
       {numbers(100)}, "completed 3640", 1000},
      {"a sort of 1,000 records by a key, stable",
       program({1}, {expr(builtin("sort", {x, lambda({21, 22}, {ret(bin("sub", member(var(21), "k"), member(var(22), "k")))})})),
                     declare(4, boolean(true)),
                     counting(3, kRecords - 1,
                              {declare(7, index(x, i)), declare(8, index(x, bin("add", i, num(1)))),
                               if_(logic("or", bin("gt", member(var(7), "k"), member(var(8), "k")),
                                         logic("and", bin("eq", member(var(7), "k"), member(var(8), "k")),
                                               bin("gt", member(var(7), "i"), member(var(8), "i")))),
                                   {assign(acc, boolean(false))})}),
                     ret(arr({acc, member(index(x, num(0)), "i"), member(index(x, num(kRecords - 1)), "i")}))}),
       {records(kRecords)}, fmt::format("completed [true,0,{}]", kRecords - 43), kRecords * 6},
      {"a callback kept in a binding, looping itself, called per element",
       program({1}, {declare(5, row_sum), declare(4, num(0)),
                     for_each(2, true, x, {assign(acc, call_value(var(5), {y}), "add")}), ret(acc)}),
       {Value::array(Value::Array(200, numbers(50)))}, "completed 255000", 2000},
      {"a callback that calls a looping closure, called per element",
       program({1}, {declare(5, row_sum), declare(6, lambda({15}, {ret(bin("mul", call_value(var(5), {var(15)}), num(2)))})),
                     declare(4, num(0)),
                     for_each(2, true, x, {declare(7, call_value(var(6), {y})), assign(acc, var(7), "add")}), ret(acc)}),
       {Value::array(Value::Array(200, numbers(50)))}, "completed 510000", 2000},
      {"a function literal called where it is made, looping", program({1}, {ret(call_value(row_sum, {x}))}),
       {numbers(kSum)}, fmt::format("completed {}", kSum * (kSum + 1) / 2), kSum / 8},
      {"an effect after a long loop",
       program({1}, {declare(4, num(0)), for_each(2, true, x, {assign(acc, y, "add")}), ret(effect(str("total"), acc))}),
       {numbers(1000)}, "completed 500500", 100},
  };
}

class LongRuns : public ::testing::TestWithParam<LongRun> {};

TEST_P(LongRuns, Complete) {
  const LongRun& c = GetParam();
  Ran ran = run(c.ir, c.args);
  EXPECT_EQ(ran.shown, c.expected);
  EXPECT_GT(ran.yields, 0u);
  EXPECT_LE(ran.yields, c.most_yields);
}

INSTANTIATE_TEST_SUITE_P(Yields, LongRuns, ::testing::ValuesIn(long_runs()));

// A closure called before its declaration has run fails as the program
// would, not with the body brought in ahead of it.
TEST(Yields, ClosureCalledBeforeItsDeclarationStaysACall) {
  Ran ran = run(program({1}, {declare(4, call_value(var(5), {x})), declare(5, row_sum), ret(acc)}), {numbers(10)});
  EXPECT_TRUE(ran.shown.starts_with("failed")) << ran.shown;
}

// Stretches that provably fit need no yield, and their code is the code
// of the program as written.
TEST(Yields, FittingProgramsHaveNone) {
  const std::string fitting[] = {
      program({}, concat({declare(4, num(0))}, concat(repeated(50, assign(acc, num(1), "add")), {ret(acc)}))),
      program({}, {declare(4, num(0)), for_each(2, true, arr({num(1), num(2), num(3)}), {assign(acc, y, "add")}, 3),
                   ret(acc)}),
      program({1}, {declare(4, num(0)), for_each(2, true, x, {assign(acc, effect(str("each")), "add")}), ret(acc)}),
  };
  for (const std::string& ir : fitting) {
    auto ops = entry_ops(compiled(ir));
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Sleep"), 0);
  }
}

TEST(Yields, NoneBetweenAForkAndItsJoin) {
  // The operands are evaluated before the group opens: the yields go there.
  std::vector<Text> body = {declare(4, num(0))};
  for (int k = 0; k < 80; ++k) body.push_back(assign(acc, num(1), "add"));
  body.push_back(ret(all({effect(str("a"), acc), effect(str("b"), bin("add", acc, num(1)))})));
  std::string artifact = compiled(program({}, body));
  auto ops = entry_ops(artifact);
  auto fork = std::find(ops.begin(), ops.end(), "Fork");
  ASSERT_NE(fork, ops.end());
  EXPECT_GT(std::count(ops.begin(), fork, "Sleep"), 0);
  EXPECT_EQ(std::count(fork, std::find(ops.begin(), ops.end(), "JoinAll"), "Sleep"), 0);
  EXPECT_EQ(run(program({}, body)).shown, "completed [80,81]");
}

// A finally's one copy runs on the way out of its body and on the way to a
// rethrow: it yields on both, and the thrown value survives the yields.
TEST(Yields, InAFinally) {
  const Text sum = for_each(2, true, x, {assign(acc, y, "add")});
  const Text straight = expr(bin("add", num(0), num(0)));
  const struct {
    const char* name;
    std::string ir;
    std::string expected;
  } cases[] = {
      {"a loop, on the way out of its body",
       program({1}, {declare(4, num(0)), try_({expr(sleep(num(1)))}, std::nullopt, -1, {{sum}}), ret(acc)}),
       "completed 500500"},
      {"a loop, on the way to a rethrow",
       program({1}, {declare(4, num(0)),
                     try_({try_({raise(str("stop"))}, std::nullopt, -1, {{sum}})}, {{ret(arr({e, acc}))}}, 6),
                     ret(acc)}),
       R"(completed ["stop",500500])"},
      {"a loop, on the way to a return from inside the try",
       program({1}, {declare(4, num(0)), try_({ret(str("early"))}, std::nullopt, -1, {{sum, assign(acc, num(1), "add")}}),
                     ret(acc)}),
       R"(completed "early")"},
      {"a long straight-line stretch, on the way to a rethrow",
       program({1}, {declare(4, num(0)),
                     try_({try_({raise(num(7))}, std::nullopt, -1, repeated(300, straight))}, {{ret(e)}}, 6),
                     ret(acc)}),
       "completed 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run(c.ir, {numbers(1000)});
    EXPECT_EQ(ran.shown, c.expected);
    EXPECT_GT(ran.yields, 0u);
  }
}

// Outside the entry's own code a finally's loop cannot yield: refused at the
// loop, in a function the entry runs only.
TEST(Yields, NoLoopInAFinallyThatCannotYield) {
  // It calls itself, so it is never brought into the entry.
  const Text cleanup = function(1, "cleanup", {1},
                                {if_(boolean(false), {expr(call(1, {x}))}), declare(4, num(0)),
                                 try_({expr(bin("add", x, num(1)))}, std::nullopt, -1,
                                      {{at_line(7, for_each(2, true, x, {assign(acc, y, "add")}))}}),
                                 ret(acc)});
  const Text runs = document({function(0, "main", {5}, {ret(call(1, {var(5)}))}, true), cleanup});
  auto refused = compile_json(runs);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().size(), 1u);
  EXPECT_EQ(refused.error().front().line, 7u);
  EXPECT_TRUE(refused.error().front().message.starts_with("this loop in a `finally` cannot yield"))
      << refused.error().front().message;
  EXPECT_TRUE(compile_json(document({function(0, "main", {5}, {ret(var(5))}, true), cleanup})));
}

// A crash at each point of a yield's round trip, at its first and a later
// yield: the execution resumes on a new host to the same result, and the
// effect after the loop runs once.
TEST(Yields, CrashAtAYieldResumes) {
  const std::string artifact =
      compiled(program({1}, {declare(4, num(0)), for_each(2, true, x, {assign(acc, y, "add")}),
                             ret(effect(str("total"), acc))}));
  const char* points[] = {"after_register_timer", "before_persist_checkpoint", "after_persist_checkpoint",
                          "before_timer_fired"};
  for (const char* point : points) {
    for (int pass : {1, 3}) {
      const std::string target = fmt::format("{}:{}", point, pass);
      SCOPED_TRACE(target);
      Driven driven;
      {
        SqliteHost host = driven.host();
        host.crash.target = target;
        EXPECT_EQ(shown(nrx_host_sqlite::runtime::start_execution_with_args(host, artifact, "e1", {numbers(300)})),
                  "error: crashed at " + std::string(point));
      }
      SqliteHost host = driven.host();
      EXPECT_EQ(shown(nrx_host_sqlite::runtime::resume_execution(host, std::nullopt, "e1")), "completed 45150");
      EXPECT_EQ(driven.calls["total"], 1);
    }
  }
}

}  // namespace
}  // namespace nrx_backend
