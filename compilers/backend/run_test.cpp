// Core IR programs compiled and run through the real driver on a temporary
// SqliteHost, to their RunResult.
#include <gtest/gtest.h>

#include <functional>

#include "compilers/backend/ir_text.hpp"
#include "compilers/backend/test_support.hpp"
#include "engine/host-sqlite/test_run.hpp"

namespace nrx_backend {
namespace {

using namespace ir_text;
using nrx_host_sqlite::HostError;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::Value;
using nrx_host_sqlite::test::HostSetup;
using nrx_host_sqlite::test::Sync;
using test::compiled;

// Effects answer "r-" and their key; echo answers its input; flaky fails
// inside the program.
std::string run(const std::string& ir, std::vector<Value> args = {}, const HostSetup& setup = {}) {
  // Runs on the host before the program starts, and installs one effect provider that every case
  // below shares.
  const auto ready = [&](SqliteHost& host) {
    host.set_effect_provider([](std::string_view key, const Value& input,
                                const nrx_host_sqlite::EffectCaller&) -> std::expected<Value, HostError> {
      // The input comes back untouched, so the effects test sees {a:1} and the all-group test sees
      // 7.
      if (key == "echo") return input;
      // The cases expect this answer to surface in the program as a thrown error whose text is
      // "failed". That is what "caught failed" and the all-group case show.
      if (key == "flaky") return Value::string("__fail__");
      // Any other key answers "r-" followed by the key, so effect "plain" gives "r-plain" and "a"
      // gives "r-a".
      return Value::string("r-" + std::string(key));
    });
    // Called after the provider is set, so a test can add host state, such as the child programs
    // that InvokesASecondProgram registers.
    if (setup) setup(host);
  };
  // compiled() adds a test failure and yields empty text when the back end refuses. shown() then
  // turns the run into one line: its status, then its result or its error.
  return test::shown(nrx_host_sqlite::test::run_artifact(compiled(ir), std::move(args), Sync::full, ready));
}

// One row of the table: name labels a failure, ir is the document text, expected is the line
// shown() produces, and args are the entry function's inputs.
struct Case {
  const char* name;
  std::string ir;
  std::string expected;
  std::vector<Value> args = {};
};

// A closure that calls a helper: the helper's throw happens inside a try.
Text builtin_call_text(std::string_view name, const std::vector<Text>& args) { return lambda({}, {ret(builtin(name, args))}); }

// Bindings used below: 0..9 locals of main, 10.. of nested functions.
const Text x = var(1), y = var(2), i = var(3), acc = var(4), fs = var(5), e = var(6), log_ = var(7);

// Table-driven: every program runs through the same run() with the default host setup.
TEST(Run, Programs) {
  // The expected lines are worked through by hand. In TS, rem(7,-2) is 1 and 1/0 is inf. In
  // Python, rem(-7,2) is 1 and floor_div(-7,2) is -4. The while loop adds only even i below 10,
  // 0+2+4+6+8=20. The labelled break pushes 1+10=11, then leaves both loops at y=20. The
  // shared-binding loop ends with x at 2, so its two closures both answer 2 after the three fresh
  // ones answer 0, 1 and 2.
  const Case cases[] = {
      {"ts arithmetic",
       program({}, {ret(arr({bin("rem", num(7), num(-2)), bin("add", str("a"), num(1)), bin("add", num(1), str("a")),
                             bin("pow", num(2), num(10)), bin("div", num(1), num(0)), bin("lt", num(1), num(2))}))}),
       R"(completed [1,"a1","1a",1024,inf,true])"},
      {"python arithmetic",
       program({}, {ret(arr({bin("rem", num(-7), num(2)), bin("floor_div", num(-7), num(2)),
                             bin("add", boolean(true), boolean(true)), bin("eq", arr({num(1)}), arr({num(1)})),
                             bin("same", arr({}), arr({}))}))},
               "py.subset.v1"),
       "completed [1,-4,2,true,false]"},
      {"python division by zero is caught",
       program({}, {try_({ret(bin("div", num(1), num(0)))}, std::vector{ret(var(6))}, 6)}, "py.subset.v1"),
       R"(completed "ZeroDivisionError")"},
      {"short circuits keep the deciding operand",
       program({}, {ret(arr({logic("or", num(0), str("b")), logic("and", num(0), str("b")),
                             logic("nullish", null(), num(3)), logic("nullish", num(0), num(3)),
                             cond(logic("and", boolean(true), un("not", num(0))), str("yes"), str("no"))}))}),
       R"(completed ["b",0,3,0,"yes"])"},
      {"objects, members, indexes and compound assignment",
       program({}, {declare(1, obj({{"n", num(1)}, {"list", arr({num(5), num(6)})}})),
                    assign(member(x, "n"), num(10), "add"),
                    assign(index(member(x, "list"), num(0)), num(2), "mul"),
                    push(member(x, "list"), num(7)), assign(member(x, "total"), length(member(x, "list"))),
                    ret(x)}),
       "completed {list:[10,6,7],n:11,total:3}"},
      {"while with break and continue",
       program({}, {declare(4, num(0)),
                    while_(boolean(true),
                           {if_(bin("ge", i, num(10)), {brk()}),
                            if_(bin("eq", bin("rem", i, num(2)), num(1)), {cont()}), assign(acc, i, "add")},
                           {declare(3, num(0))}, {assign(i, num(1), "add")}),
                    ret(acc)}),
       "completed 20"},
      {"labelled break leaves both loops",
       program({}, {declare(4, arr({})),
                    for_each(1, true, arr({num(1), num(2)}),
                             {for_each(2, true, arr({num(10), num(20)}),
                                       {if_(bin("eq", y, num(20)), {brk("outer")}), push(acc, bin("add", x, y))})},
                             -1, "outer"),
                    ret(acc)}),
       "completed [11]"},
      {"closures share a cell",
       program({}, {declare(1, num(0)), declare(2, lambda({}, {assign(x, num(1), "add"), ret(x)})),
                    expr(call_value(y, {})), expr(call_value(y, {})),
                    ret(arr({x, call_value(lambda({}, {ret(x)}), {})}))}),
       "completed [2,2]"},
      {"a closure made before the binding it uses is declared",
       program({}, {declare(1, lambda({}, {ret(call_value(y, {}))})), declare(2, lambda({}, {ret(num(5))})),
                    ret(call_value(x, {}))}),
       "completed 5"},
      {"a recursive closure refers to the binding it initialises",
       program({}, {declare(1, lambda({11}, {if_(bin("le", var(11), num(1)), {ret(num(1))}),
                                             ret(bin("mul", var(11), call_value(x, {bin("sub", var(11), num(1))})))})),
                    ret(call_value(x, {num(5)}))}),
       "completed 120"},
      {"a closure over a parameter and a closure of a closure",
       program({}, {declare(9, num(40)), declare(1, lambda({11}, {ret(lambda({}, {ret(bin("add", var(9), var(11)))}))})),
                    ret(call_value(call_value(x, {num(2)}), {}))}),
       "completed 42"},
      {"per-iteration bindings of for_each",
       program({}, {declare(5, arr({})), for_each(1, true, arr({num(1), num(2), num(3)}), {push(fs, lambda({}, {ret(x)}))}),
                    declare(4, arr({})), for_each(2, true, fs, {push(acc, call_value(y, {}))}), ret(acc)}),
       "completed [1,2,3]"},
      {"fresh loop bindings of a counting loop, and one shared binding",
       program({}, {declare(5, arr({})),
                    while_(bin("lt", i, num(3)), {push(fs, lambda({}, {ret(i)}))}, {declare(3, num(0))},
                           {assign(i, num(1), "add")}, true),
                    expr(sleep(num(1))),  // a fresh budget
                    declare(1, num(0)), declare(4, arr({})),
                    while_(bin("lt", x, num(2)), {push(fs, lambda({}, {ret(x)})), assign(x, num(1), "add")}),
                    for_each(2, true, fs, {push(acc, call_value(y, {}))}), ret(acc)}),
       "completed [0,1,2,2,2]"},
      {"finally runs before a return, and the return value stands",
       document({function(0, "main", {}, {declare(7, arr({})), declare(1, call(1, {log_})), push(log_, x), ret(log_)},
                          true),
                 function(1, "helper", {10},
                          {try_({push(var(10), str("try")), ret(str("value")), push(var(10), str("never"))},
                                std::nullopt, -1, std::vector{push(var(10), str("finally"))})})}),
       R"(completed ["try","finally","value"])"},
      {"break and continue through finally",
       program({}, {declare(7, arr({})),
                    for_each(1, true, arr({num(1), num(2), num(3)}),
                             {try_({if_(bin("eq", x, num(1)), {cont()}), if_(bin("eq", x, num(3)), {brk()}),
                                    push(log_, x)},
                                   std::vector{push(log_, str("caught"))}, 6, std::vector{push(log_, bin("mul", x, num(10)))})}),
                    ret(log_)}),
       "completed [10,2,20,30]"},
      {"a throw in a catch body still runs finally",
       program({}, {declare(7, arr({})),
                    try_({try_({raise(str("one"))}, std::vector{raise(bin("add", e, str("+two")))}, 6,
                               std::vector{push(log_, str("finally"))})},
                         std::vector{push(log_, var(8))}, 8),
                    ret(log_)}),
       R"(completed ["finally","one+two"])"},
      {"an uncaught throw fails the execution", program({}, {raise(str("boom"))}), "failed: boom"},
      {"an effect failing inside try",
       program({}, {try_({expr(effect(str("flaky")))}, std::vector{ret(bin("add", str("caught "), e))}, 6)}),
       R"(completed "caught failed")"},
      {"effects with and without input",
       program({1}, {ret(arr({effect(str("echo"), x), effect(str("plain"))}))}),
       R"(completed [{a:1},"r-plain"])", {Value::object({{"a", Value::number(1)}})}},
      {"sleep, then wait", program({}, {expr(sleep(num(1000))), ret(wait(str("approve")))}), R"(completed "ok")"},
      {"an all-group and a race",
       program({}, {declare(1, all({effect(str("a")), sleep(num(5)), wait(str("go")), effect(str("echo"), num(7))})),
                    declare(2, any({sleep(num(99)), effect(str("b"))})), ret(arr({x, y}))}),
       R"(completed [["r-a",undefined,"ok",7],"r-b"])"},
      {"a failed branch of an all-group is caught",
       program({}, {try_({expr(all({effect(str("a")), effect(str("flaky"))}))}, std::vector{ret(e)}, 6)}),
       R"(completed "failed")"},
      {"a throw out of a for_each, then a push onto its array",
       program({}, {declare(1, arr({num(1), num(2)})),
                    try_({for_each(2, true, x, {raise(str("stop"))})}, std::vector<Text>{}, -1),
                    push(x, num(3)), ret(x)}),
       "completed [1,2,3]"},
      {"a return out of a for_each, then a push onto its array",
       document({function(0, "main", {}, {declare(1, arr({num(1), num(2)})), expr(call(1, {x})), push(x, num(3)), ret(x)},
                          true),
                 function(1, "first", {10}, {for_each(11, true, var(10), {ret(var(11))})})}),
       "completed [1,2,3]"},
      {"a function passed as a value, and default parameters",
       document({function(0, "main", {}, {ret(arr({call_value({R"({"k":"function_ref","function":1})"}, {num(2)}),
                                                  call(1, {})}))},
                         true),
                 R"({"id":1,"name":"twice","params":[{"binding":10,"default":{"k":"number","v":21}}],"body":[)" +
                     ret(bin("mul", var(10), num(2))) + "]}"}),
       "completed [4,42]"},
      {"constants: read from every function, one object for the whole execution",
       document({function(0, "main", {},
                          {push(member(var(21), "tiers"), num(3)), declare(1, lambda({}, {ret(index(var(22), num(1)))})),
                           ret(arr({var(20), call(1, {}), bin("same", call(2, {}), index(var(22), num(0))),
                                    call_value(x, {}), call_value(function_ref(1), {})}))},
                          true),
                 function(1, "tiers", {}, {ret(call_value(lambda({}, {ret(length(member(var(21), "tiers")))}), {}))}),
                 function(2, "table", {}, {ret(var(21))})},
                "ts.subset.v1",
                {constant(20, num(3)), constant(21, obj({{"rate", num(0.2)}, {"tiers", arr({num(1), num(2)})}})),
                 constant(22, arr({var(21), bin("mul", var(20), num(2))}))}),
       "completed [3,3,true,6,3]"},
      {"helpers beside a constant",
       program({}, {ret(arr({builtin("int_to_string", {num(-1205)}), builtin("floor", {num(-0.5)}), var(20)}))},
               "py.subset.v1", {constant(20, arr({num(1)}))}),
       R"(completed ["-1205",-1,[1]])"},
      {"helpers throw beyond their bounds",
       program({}, {declare(4, arr({})),
                    for_each(1, true,
                             arr({builtin_call_text("to_fixed", {num(1e21), num(2)}),
                                  builtin_call_text("to_fixed", {num(9007199254740992.0), num(2)}),
                                  builtin_call_text("to_fixed", {num(1), num(101)})}),
                             {try_({push(acc, call_value(x, {}))}, std::vector{push(acc, e)}, 6)}),
                    ret(acc)}),
       R"(completed ["toFixed() of a number of 1e21 or more in magnitude is not supported here: JavaScript writes it )"
       R"(with an exponent, which the engine's text of a number lacks",)"
       R"("toFixed() is exact here only for numbers below 2^53 in magnitude and at most 11 digits",)"
       R"("RangeError: toFixed() digits argument must be between 0 and 100"])"},
      {"Python helpers throw beyond their bounds",
       program({}, {declare(4, arr({})),
                    for_each(1, true,
                             arr({builtin_call_text("format_fixed", {num(9007199254740992.0), num(2)}),
                                  builtin_call_text("round_digits", {num(1.5), num(12)}),
                                  builtin_call_text("int_to_string", {num(1e16)})}),
                             {expr(sleep(num(0))), try_({push(acc, call_value(x, {}))}, std::vector{push(acc, e)}, 6)}),
                    ret(acc)},
               "py.subset.v1"),
       R"(completed ["fixed-point formatting is exact here only for numbers below 2^53 in magnitude and at most 11 digits",)"
       R"("round(x, n) is exact here only for n from 0 to 11",)"
       R"("an integer is turned into text exactly here only below 2^53 in magnitude"])"},
      // A closure's run cannot yield: only a short list fits the budget there.
      {"sort called in a closure, as a helper function, of one element and of none",
       program({}, {declare(1, arr({num(5)})),
                    declare(2, lambda({11}, {ret(builtin("sort", {var(11), lambda({12, 13}, {ret(bin("sub", var(12), var(13)))})}))})),
                    expr(call_value(y, {x})), ret(arr({x, call_value(y, {arr({})})}))}),
       "completed [[5],[]]"},
      {"a loop over an input list without durable operations",
       program({1}, {declare(4, num(0)), for_each(2, true, x, {assign(acc, y, "add")}), ret(acc)}),
       "completed 6", {Value::array({Value::number(1), Value::number(2), Value::number(3)})}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure reported inside this iteration, so one wrong row can be found
    // in the table.
    SCOPED_TRACE(c.name);
    // Passes only the args; the setup stays empty, so only the effect provider is installed.
    EXPECT_EQ(run(c.ir, c.args), c.expected);
  }
}

TEST(Run, InvokesASecondProgram) {
  // The child is compiled on its own first, because the host is given an artifact, not IR. It
  // doubles its parameter times the echo of 3, so kid(2) is 6 and kid(5) is 15.
  std::string kid = compiled(program({10}, {ret(bin("mul", var(10), effect(str("echo"), num(3))))}));
  // The second call sits inside an all-group, so its result comes back as the one-item list [15].
  std::string parent = program({}, {ret(arr({invoke(str("kid"), {num(2)}), all({invoke(str("kid"), {num(5)})})}))});
  // The child is registered under the name that invoke uses, through the setup hook that run()
  // calls after the effect provider.
  EXPECT_EQ(run(parent, {}, [&](SqliteHost& host) { host.child_programs["kid"] = kid; }), "completed [6,[15]]");
}

TEST(Run, RecursionBeyondTheBudgetFailsAtRunTime) {
  // Compiles: how deep it goes is known only at run time, and no yield can
  // go inside a function other than the entry.
  const Text n = var(11);
  // For n above 1 the closure calls itself on n-1 and on n-2, so the calls grow exponentially with
  // n. At 20 the run passes the instruction budget, which compile time cannot bound.
  std::string ir = program({}, {declare(1, lambda({11}, {if_(bin("le", n, num(1)), {ret(n)}),
                                                         ret(bin("add", call_value(x, {bin("sub", n, num(1))}),
                                                                 call_value(x, {bin("sub", n, num(2))})))})),
                                ret(call_value(x, {num(20)}))});
  // The failure is reported with the span of the program's first position.
  EXPECT_EQ(run(ir), "failed: instruction budget exhausted at prog.src:1:1");
}

TEST(Run, NestedFinallyIsLoweredOnce) {
  // Each level sits in the finally of the one outside it: copied per way
  // out of its try, the code would double at each level.
  constexpr int kLevels = 30;
  // The innermost finally: it logs "end" once every try has run.
  std::vector<Text> inner{push(log_, str("end"))};
  // Wraps from level 29 outwards, so level 0 ends up outermost. Each try sleeps, logs its level,
  // and has the previous nest as its finally with no catch.
  for (int level = kLevels - 1; level >= 0; --level) {
    inner = {try_({expr(sleep(num(0))), push(log_, num(level))}, std::nullopt, -1, inner)};
  }
  std::vector<Text> body{declare(7, arr({}))};
  // The whole nest follows the declaration of the log array at binding 7.
  body.insert(body.end(), inner.begin(), inner.end());
  body.push_back(ret(length(log_)));
  const std::string ir = program({}, body);
  // If the finally code doubled at each of the 30 levels, the artifact would grow like 2^30; the
  // 100,000-byte bound catches that.
  EXPECT_LT(compiled(ir).size(), 100'000u);
  // Each of the 30 levels logs once, plus the final "end", giving a length of 31.
  EXPECT_EQ(run(ir), fmt::format("completed {}", kLevels + 1));
}

TEST(Run, DefaultsOfUndefinedArguments) {
  auto twice = [](bool when_undefined) {
    // main passes undefined explicitly to a parameter whose default is 21; with the default
    // applied, 21*2 is 42.
    std::string ir = document({function(0, "main", {}, {ret(call(1, {undef()}))}, true),
                               R"({"id":1,"name":"twice","params":[{"binding":10,"default":{"k":"number","v":21}}],"body":[)" +
                                   ret(bin("mul", var(10), num(2))) + "]}"});
    // Erases exactly the 30 characters of that member and its comma. The undefined argument then
    // reaches the multiplication unchanged.
    if (!when_undefined) ir.erase(ir.find(R"("default_when_undefined":true,)"), 30);
    return run(ir);
  };
  EXPECT_EQ(twice(true), "completed 42");
  // Without the default, undefined*2 fails at run time rather than at compile time.
  EXPECT_EQ(twice(false), "failed: arithmetic requires numbers at prog.src:1:1");
}

TEST(Run, TextReadsBackUnchanged) {
  // Raw bytes: control characters, a two-byte UTF-8 character, a quote, a backslash and a
  // four-byte UTF-8 character.
  const std::string text = "tab\t nl\n cr\r ctl\x01\x1f nel\xC2\x85 quote\" slash\\ emoji\xF0\x9F\x98\x80";
  // Written by a JSON writer that escapes everything it may: \u escapes and a surrogate pair.
  std::string ir = program({}, {ret(str("PLACEHOLDER"))});
  std::string escaped =
      R"(tab\t nl\n cr\r ctl\u0001\u001f nel\u0085 quote\" slash\\ emoji\ud83d\ude00)";
  // Spliced in after the document is built, replacing the 11 characters of PLACEHOLDER, so str()
  // cannot escape these backslashes a second time.
  ir.replace(ir.find("PLACEHOLDER"), 11, escaped);
  // Compared with the raw text run through json_string, so any byte changed by reading the escapes
  // fails the test.
  EXPECT_EQ(run(ir), "completed " + json_string(text));
}

}  // namespace
}  // namespace nrx_backend
