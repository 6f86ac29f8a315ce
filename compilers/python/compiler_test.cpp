// The Python compiler end to end. The programs of tests/ are compiled by
// `nrx_engine` (through python3 and the back end), run in-process on a
// temporary SQLite host and compared with what their headers say or with
// what python3 gives (compilers/testing/runner.hpp). Here: the programs
// that loops build (operands of every kind, long loops, deep nesting), the
// bounds of effect callbacks, and a project made by `norvane init`
// discovered, compiled and run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "adapters/discovery.hpp"
#include "adapters/python/compiler.hpp"
#include "adapters/registry.hpp"
#include "base/test_sizes.hpp"
#include "compilers/testing/runner.hpp"
#include "engine/host-sqlite/test_run.hpp"
#include "engine/host-sqlite/test_support.hpp"
#include "system/files.hpp"
#include "system/process.hpp"
#include "system/random.hpp"
#include "system/tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = norvane_system::paths;
using nlohmann::json;
using nrx_base::test::sized;
using nrx_compiler_testing::canned;
using nrx_compiler_testing::Compiled;
using nrx_compiler_testing::Language;
using nrx_compiler_testing::Outcome;
using nrx_compiler_testing::ReferenceRun;
using nrx_compiler_testing::run;
using nrx_compiler_testing::Source;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::Value;
using nrx_host_sqlite::test::Sync;
using ::testing::HasSubstr;
using ::testing::Matcher;

constexpr std::string_view kFile = "src/p.py";

// Compiles every [file, source] pair in one python3 run: each answer is the
// artifact text and the values its effects answer locally, or the compile
// error as `norvane` shows it.
constexpr std::string_view kBatch = R"(
import json, sys
from nrx_engine import CompileError, artifact_json, compile
from nrx_engine.callbacks import kept_values

answers = []
for filename, source in json.load(sys.stdin):
    try:
        answers.append({"artifact": artifact_json(compile(source, filename=filename)),
                        "effects": kept_values(source, filename)})
    except CompileError as err:
        answers.append({"error": str(err)})
json.dump(answers, sys.stdout)
)";

// Each source compiled, in one python3 run; the effects of an artifact
// answer, in its runs, the values `norvane` answers them with locally.
std::vector<Compiled> compile_sources(const std::vector<Source>& sources) {
  json batch = json::array();
  for (const auto& source : sources) batch.push_back({source.file, source.text});
  const std::vector<std::string> args = {"-c", std::string(kBatch)};
  const std::array<std::string, 1> env = {"PYTHONSAFEPATH=1"};
  const auto output = paths::command_output("python3", args, batch.dump(), env);
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "the batch compile failed: " << (output ? output->standard_error : "");
    return std::vector<Compiled>(sources.size(), Compiled{std::nullopt, "no answer", {}});
  }
  std::vector<Compiled> out;
  for (const auto& answer : json::parse(output->standard_output)) {
    if (answer.contains("artifact")) {
      out.push_back({answer["artifact"].get<std::string>(), "", canned(answer["effects"])});
    } else {
      out.push_back({std::nullopt, answer["error"].get<std::string>(), {}});
    }
  }
  return out;
}

// Each source compiled as src/p.py, in one python3 run.
std::vector<Compiled> compile_all(const std::vector<std::string>& sources) {
  std::vector<Source> named;
  for (const auto& source : sources) named.push_back({std::string(kFile), source});
  return compile_sources(named);
}

// A `norvane` module for python3 whose durable operations do nothing but an
// effect's, which answers its callback's value, as `norvane` answers it locally.
constexpr std::string_view kPythonNorvane = R"(
import asyncio, json, sys, types

norvane = types.ModuleType("norvane")
entries = []
async def nothing(*args):
    return None
async def effect(key, callback, *input):
    return callback()
norvane.program = lambda f: entries.append(f) or f
for name in ("gather", "invoke", "race", "sleep", "sleep_until", "wait_for_event"):
    setattr(norvane, name, nothing)
norvane.effect = effect
norvane.gather = lambda *ops: asyncio.gather(*ops)
sys.modules["norvane"] = norvane
)";

// Runs every [source, args] pair in one python3 run: each answer is
// {"value": the entry's result}, or {"error": message} when it raised.
// Values are written as the runner writes the engine's: a dataclass as the
// dict of its fields, NaN and the infinities as their names.
const std::string kPythonRuns = std::string(kPythonNorvane) + R"(
def plain(v):
    if isinstance(v, float) and (v != v or v in (float("inf"), float("-inf"))):
        return "NaN" if v != v else "Infinity" if v > 0 else "-Infinity"
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    return plain(vars(v)) if hasattr(v, "__dict__") else v

for source, args in json.load(sys.stdin):
    try:
        exec(compile(source, "p.py", "exec"), {})
        print(json.dumps({"value": plain(asyncio.run(entries[-1](*args)))}))
    except Exception as err:
        print(json.dumps({"error": str(err)}))
)";

std::vector<json> python_results(const std::vector<ReferenceRun>& runs) {
  json batch = json::array();
  for (const auto& run : runs) batch.push_back({run.source, run.args});
  const std::vector<std::string> args = {"-c", kPythonRuns};
  const auto output = paths::command_output("python3", args, batch.dump(), {});
  std::vector<json> out;
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "python3 failed: " << (output ? output->standard_error : "");
    return out;
  }
  std::istringstream lines(output->standard_output);
  for (std::string line; std::getline(lines, line);) {
    const json answer = json::parse(line, nullptr, false);
    out.push_back(answer.is_discarded() ? json{{"unreadable", line}} : answer);
  }
  return out;
}

const Language& python() {
  static const Language language{NRX_PYTHON_TESTS, {".py"}, "#", std::string(kFile), compile_sources, python_results};
  return language;
}

// The programs of tests/, each a test of its own.
class PythonFile : public nrx_compiler_testing::FileTest<python> {};

TEST_P(PythonFile, GivesWhatItsHeaderSays) { check(); }

INSTANTIATE_TEST_SUITE_P(Tests, PythonFile, nrx_compiler_testing::files(python()), nrx_compiler_testing::test_name);

// The source of an entry `main` whose body is `body`, indented four spaces.
std::string program(std::string_view body, std::string_view top = "") {
  std::string out =
      "from norvane import effect, gather, invoke, program, race, sleep, sleep_until, "
      "wait_for_event\n";
  out += top;
  out += "\n@program\nasync def main():\n";
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\n', start);
    const std::string_view line = body.substr(start, end - start);
    if (!line.empty()) out += "    " + std::string(line);
    out += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// `tail` after `times` copies of `text`.
std::string repeat(std::string_view text, int times, std::string_view tail = "") {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out + std::string(tail);
}

const std::string kTooDeep = "the program nests too deeply to compile";
// What a refusal of work on text says does work instead.
const std::string kNoTextWork =
    "and a Python effect cannot do it for the program, since its callback cannot see the program's values "
    "(it gives the value it gave when compiled): shape the text before it is sent as input, or write this "
    "program in TypeScript or Rust, whose effects receive their inputs";

// GoogleTest deals the tests out to the shards in turn, in the order they
// stand in this file (these before the files'): the order spreads the long
// ones (floats, unseen values, long loops, the callbacks' bounds, the
// scaffold) over the shards.
class PythonCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

// Two operands of a float operator; `integers` when Python is to take them
// as ints (the engine cannot tell, so only the value is compared then).
struct Operands {
  double x, y;
  bool integers = false;
};

// Edge operands, each with each, and random ones: decimals of two places,
// doubles of every size, negative divisors and bases.
std::vector<Operands> float_operands(bool powers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<double> edges = {0.0,  -0.0,  1,    -1,    0.5,  -1.5, 2,      -2,      3,     7,
                                     -7,   0.1,   -0.1, 0.7,   1.78, 9.24, 871.3,  134,     1e308, -1e308,
                                     5e-324, 1e-300, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()};
  std::vector<Operands> out;
  for (double x : edges) {
    for (double y : edges) out.push_back({x, y});
  }
  std::mt19937_64 random(39);
  std::uniform_int_distribution<int> cents(-100000, 100000);
  std::uniform_int_distribution<int> scale(-40, 40);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  for (int i = 0; i < 200; ++i) out.push_back({cents(random) / 100.0, cents(random) / 100.0});
  for (int i = 0; i < 150; ++i) {
    const double x = std::ldexp(unit(random), scale(random)) * (i % 3 == 0 ? -1 : 1);
    double y = std::ldexp(unit(random), scale(random) / 8) * (i % 2 == 0 ? -1 : 1);
    if (powers && x < 0) y = std::round(y * 8);  // a negative base takes an integral exponent
    out.push_back({x, y});
  }
  if (!powers) {
    for (auto [x, y] : std::vector<std::pair<double, double>>{
             {7, 2}, {-7, 2}, {7, -2}, {0, -5}, {-3, -5}, {9007199254740991, 3}, {-9007199254740991, 7}}) {
      out.push_back({x, y, true});
    }
  }
  return out;
}

// What python3 gives for `x op y` on each pair: "n" and the float's hex
// text, or "e" and the exception's name.
std::vector<std::string> python_float_results(std::string_view op, const std::vector<Operands>& operands) {
  json pairs = json::array();
  for (const auto& o : operands) pairs.push_back({fmt::format("{:a}", o.x), fmt::format("{:a}", o.y), o.integers});
  const std::string script = fmt::format(
      "import json, sys\n"
      "for x, y, ints in json.load(sys.stdin):\n"
      "    x, y = float.fromhex(x), float.fromhex(y)\n"
      "    if ints:\n        x, y = int(x), int(y)\n"
      "    try:\n        print('n' + float(x {} y).hex())\n"
      "    except Exception as e:\n        print('e' + type(e).__name__)\n",
      op);
  const std::vector<std::string> args = {"-c", script};
  const auto output = paths::command_output("python3", args, pairs.dump(), {});
  std::vector<std::string> lines;
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "python3 failed: " << (output ? output->standard_error : "");
    return lines;
  }
  std::istringstream text(output->standard_output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The engine's results of the compiled program `main(xs, ys)`.
std::vector<Value> engine_float_results(const std::string& artifact, const std::vector<Operands>& operands) {
  Value::Array xs, ys;
  for (const auto& o : operands) {
    xs.push_back(Value::number(o.x));
    ys.push_back(Value::number(o.y));
  }
  // A checkpoint per pair: durability is not what is tested here.
  const auto run = nrx_host_sqlite::test::run_artifact(
      artifact, {Value::array(std::move(xs)), Value::array(std::move(ys))}, Sync::off);
  if (!run || !run->result || !run->result->get_if<Value::Array>()) {
    ADD_FAILURE() << (run ? run->error.value_or("no result") : run.error().display());
    return {};
  }
  return *run->result->get_if<Value::Array>();
}

// Whether the engine's value is python3's line: the same double bit for bit
// (any NaN for NaN; for ints the value, which has no signed zero), or the
// same exception. An OverflowError is the engine's infinity: its arithmetic
// overflows as IEEE 754 does, as the engine's rules say.
bool same_float_result(const Value& engine, const std::string& python, const Operands& o) {
  if (const auto* text = engine.get_if<Value::String>()) return python == "e" + *text;
  const auto* number = engine.get_if<Value::Number>();
  if (number == nullptr) return false;
  if (python == "eOverflowError") return std::isinf(*number);
  if (!python.starts_with('n')) return false;
  const double expected = std::strtod(python.c_str() + 1, nullptr);
  if (std::isnan(expected)) return std::isnan(*number);
  if (o.integers) return *number == expected;
  return std::bit_cast<std::uint64_t>(*number) == std::bit_cast<std::uint64_t>(expected);
}

// Python's `//` and `**` of floats, the engine's answer for each pair of
// operands against python3's. The departures of the engine's rules are left
// out: a negative base (-0.0 and -inf included) with a fractional exponent,
// for which Python makes a complex number (or 0.0, or inf) and the engine
// fails the run with "unsupported numeric result"; (-1) ** nan, which the
// engine takes as pow(1, nan), 1, where Python gives nan; and 0.0 ** -inf,
// a ZeroDivisionError like every zero to a negative power, where Python
// gives inf.
TEST_F(PythonCompilerTest, FloorDivisionAndPowersOfFloatsGiveWhatPythonGives) {
  const auto program_of = [](std::string_view op) {
    return fmt::format(
        "from norvane import program, sleep\n\n@program\nasync def main(xs, ys):\n    out = []\n"
        "    for i in range(len(xs)):\n        try:\n            out.append(xs[i] {} ys[i])\n"
        "        except Exception as e:\n            out.append(e)\n        await sleep(0)\n    return out\n",
        op);
  };
  const auto compiled = compile_all({program_of("//"), program_of("**")});
  ASSERT_EQ(compiled.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const bool powers = k == 1;
    const std::string_view op = powers ? "**" : "//";
    ASSERT_TRUE(compiled[k].artifact) << compiled[k].refusal;
    std::vector<Operands> operands = float_operands(powers);
    if (powers) {
      std::erase_if(operands, [](const Operands& o) {
        return (std::signbit(o.x) && std::isfinite(o.y) && std::trunc(o.y) != o.y) ||
               (o.x == -1 && std::isnan(o.y)) || (o.x == 0 && o.y == -std::numeric_limits<double>::infinity());
      });
    }
    const auto expected = python_float_results(op, operands);
    const auto got = engine_float_results(*compiled[k].artifact, operands);
    ASSERT_EQ(expected.size(), operands.size());
    ASSERT_EQ(got.size(), operands.size());
    for (std::size_t i = 0; i < operands.size(); ++i) {
      EXPECT_TRUE(same_float_result(got[i], expected[i], operands[i]))
          << fmt::format("{:a} {} {:a}", operands[i].x, op, operands[i].y) << ": engine "
          << nrx_compiler_testing::to_json(got[i]).dump() << ", python3 " << expected[i];
    }
  }
}

// Runs every [source, args] pair in one python3 run: each answer is
// {"value": the entry's result} or {"raised": the exception's class,
// "message": its text}.
const std::string kPythonOutcomes = std::string(kPythonNorvane) + R"(
for source, args in json.load(sys.stdin):
    try:
        exec(compile(source, "p.py", "exec"), {})
        print(json.dumps({"value": asyncio.run(entries[-1](*args))}))
    except Exception as err:
        print(json.dumps({"raised": type(err).__name__, "message": str(err)}))
)";

// Whether `text` ends with the place of the program it is about, " at
// src/p.py:line:column".
bool ends_with_place(std::string_view text) {
  const std::size_t at = text.rfind(" at src/p.py:");
  if (at == std::string_view::npos) return false;
  const std::string_view place = text.substr(at + 13);
  const std::size_t colon = place.find(':');
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return colon != std::string_view::npos && digits(place.substr(0, colon)) && digits(place.substr(colon + 1));
}

// Every operation of the subset on a value the compiler cannot see (a member
// of the input), fed a value of every JSON kind and a missing member: the
// engine gives what python3 gives, raises the same class of exception, or
// fails with the place of the operation; a compile refuses it with its place.
// Never a different answer, and never a failure that says nowhere.
TEST_F(PythonCompilerTest, UnseenValuesOfEveryKindGiveWhatPythonGivesOrFailWithAPlace) {
  const std::vector<std::string> operations = {
      "truth(v)", "not v", "v or 'alt'", "v and 'and'", "[x for x in [1] if v]",
      "v + 1", "v - 1", "v * 2", "v / 2", "v // 2", "v % 2", "v ** 2", "-v", "v + v",
      "v < 1", "v <= v", "v == 0", "v == []", "v != {}", "v is None", "v == 'ab'",
      "len(v)", "v[0]", "v[-1]", "XS[v]", "v['a']", "v.get('a')", "'a' in v", "1 in v",
      "[x for x in v]", "sum(v)", "min(v)", "max(v)", "sorted(v)", "any(v)", "all(v)", "list(v)",
      "int(v)", "abs(v)", "round(v)", "RATES[v]", "f'{v:.1f}'", "int_text(v)", "text(v)"};
  // Text of a value that may be a number or a string: refused, naming the
  // annotation that would say which.
  const std::vector<std::string> refused = {"str(v)", "f'{v}'", "f'{v:>4}'"};
  const std::vector<json> kinds = {json::object(),      {{"v", 0}},        {{"v", 3}},
                                   {{"v", 2.5}},        {{"v", ""}},       {{"v", "ab"}},
                                   {{"v", json::array()}}, {{"v", {1, 2}}}, {{"v", json::object()}},
                                   {{"v", {{"a", 1}}}}, {{"v", nullptr}},  {{"v", true}}};
  // A list or a dict is no key of a dict: Python raises TypeError, where the
  // search of a module constant dict's keys finds none and raises KeyError.
  // A number annotated `int` that has a fraction raises what to write instead.
  const auto departs = [](std::string_view operation, const json& kind, std::string_view error) {
    return (operation == "RATES[v]" && kind.contains("v") && kind["v"].is_structured()) ||
           (operation == "int_text(v)" && error.starts_with("a number with a fraction becomes text here only"));
  };
  const auto source = [](const std::vector<std::string>& chosen) {
    std::string out = "from norvane import program\nXS = [10, 20, 30]\nRATES = {'ab': 1.5, 'a': 2}\n"
                      "def truth(v):\n    if v:\n        return True\n    return False\n"
                      "def int_text(n: int):\n    return str(n)\n"
                      "def text(s: str):\n    return f'{s}!'\n"
                      "@program\nasync def main(op, a):\n    v = a['v']\n";
    for (std::size_t op = 0; op < chosen.size(); ++op) {
      out += fmt::format("    if op == {}:\n        return {}\n", op, chosen[op]);
    }
    return out;
  };
  // A program for a few operations, each run picking one: one compile
  // serves several, and each run starts a small artifact.
  constexpr std::size_t kGroup = 6;
  std::vector<std::string> sources;
  for (std::size_t first = 0; first < operations.size(); first += kGroup) {
    const auto last = operations.begin() + static_cast<std::ptrdiff_t>(std::min(first + kGroup, operations.size()));
    sources.push_back(source({operations.begin() + static_cast<std::ptrdiff_t>(first), last}));
  }
  const std::size_t groups = sources.size();
  for (const auto& operation : refused) sources.push_back(source({operation}));
  const auto compiled = compile_all(sources);
  ASSERT_EQ(compiled.size(), sources.size());
  for (std::size_t i = groups; i < sources.size(); ++i) {
    EXPECT_THAT(compiled[i].refusal, ::testing::MatchesRegex("src/p\\.py:[0-9]+:[0-9]+: the compiler cannot see "
                                                           "whether `v` is text or a number.*"))
        << refused[i - groups];
  }
  for (std::size_t i = 0; i < groups; ++i) ASSERT_TRUE(compiled[i].artifact) << compiled[i].refusal;
  json batch = json::array();
  for (std::size_t op = 0; op < operations.size(); ++op) {
    for (const auto& input : kinds) batch.push_back({sources[op / kGroup], {op % kGroup, input}});
  }
  const std::vector<std::string> args = {"-c", kPythonOutcomes};
  const auto output = paths::command_output("python3", args, batch.dump(), {});
  ASSERT_TRUE(output && output->status.success()) << (output ? output->standard_error : "no python3");
  std::istringstream lines(output->standard_output);
  const norvane_system::paths::TempDir dir;
  const std::string database = dir.file("engine.db");
  for (std::size_t at = 0; at < batch.size(); ++at) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const json python = json::parse(line);
    const std::string& operation = operations[at / kinds.size()];
    const json& kind = kinds[at % kinds.size()];
    // Executions of one database: durability is not what is tested here.
    const std::string id = fmt::format("e{}", at);
    SqliteHost host = nrx_host_sqlite::test::open_host(database, id);
    nrx_host_sqlite::test::sync_off(host);
    const Outcome ran = nrx_compiler_testing::outcome(nrx_host_sqlite::runtime::start_execution_with_args(
        host, *compiled[at / kinds.size() / kGroup].artifact, id, nrx_compiler_testing::to_values(batch[at][1])));
    const std::string pair =
        operation + " of " + kind.dump() + ": engine " + describe(ran) + ", python3 " + python.dump();
    if (ran.status == "completed") {
      EXPECT_TRUE(python.contains("value") && ran.value == python["value"]) << pair;
    } else if (ran.status == "failed") {
      const std::string& error = ran.error;
      // Python's own exception, thrown as its message, or its class's name
      // (and message); or an engine error that names the place.
      const bool same = python.contains("raised") &&
                        (error.starts_with(python["raised"].get<std::string>()) || error == python["message"]);
      EXPECT_TRUE(same || ends_with_place(error) || departs(operation, kind, error)) << pair;
    } else {
      ADD_FAILURE() << pair;
    }
  }
}

// `count` numbers of a run-time list, spread over a few magnitudes and
// with repeats (for a sort's stability).
json numbers(int count, double scale) {
  json out = json::array();
  for (int i = 0; i < count; ++i) out.push_back(((i * 7919) % 1009) * scale + i % 7);
  return out;
}

json order_lines(int count) {
  json out = json::array();
  for (int i = 0; i < count; ++i) {
    out.push_back({{"id", i}, {"sku", fmt::format("s{}", i % 20)}, {"qty", (i * 13) % 9 - 1},
                   {"price", ((i * 7919) % 1009) / 4.0}});
  }
  return out;
}

const std::string kLongHead = "from norvane import effect, program, sleep\n";

std::string twenty_keys() {
  std::string out = "PRICES = {";
  for (int i = 0; i < 20; ++i) out += fmt::format("{}'s{}': {}", i ? ", " : "", i, i * 1.25 + 0.5);
  return out + "}\n";
}

// Programs whose loops run far past one engine call's instruction budget,
// run to their end through the driver and compared with what Python gives.
TEST_F(PythonCompilerTest, LongLoopsGiveWhatPythonGives) {
  const int numbers_n = sized(10000, 2000), lines_n = sized(1000, 200), records_n = sized(500, 100),
            side = sized(100, 40);
  const struct {
    std::string name;
    std::string source;
    json args;
  } rows[] = {
      {fmt::format("the sum of {} numbers", numbers_n),
       kLongHead + "\n@program\nasync def main(xs):\n    total = 0\n    for v in xs:\n        total += v\n"
                   "    return [total, sum(xs)]\n",
       json::array({numbers(numbers_n, 1)})},
      {fmt::format("a comprehension, sorted and sum over {} order lines", lines_n),
       kLongHead + "\n@program\nasync def main(lines):\n"
                   "    amounts = [l['qty'] * l['price'] for l in lines if l['qty'] > 0]\n"
                   "    ranked = sorted(amounts, reverse=True)\n"
                   "    return [round(sum(amounts), 2), len(ranked), ranked[0], ranked[-1]]\n",
       json::array({order_lines(lines_n)})},
      {fmt::format("a sort of {} records by a number key", records_n),
       kLongHead + "\n@program\nasync def main(records):\n"
                   "    records.sort(key=lambda r: r['price'])\n    return [r['id'] for r in records]\n",
       json::array({order_lines(records_n)})},
      {fmt::format("f-strings of {} numbers", lines_n),
       kLongHead + "\n@program\nasync def main(xs):\n    out = []\n    for x in xs:\n"
                   "        out.append(f'{x:.2f}')\n    return out\n",
       json::array({numbers(lines_n, 1.37)})},
      {fmt::format("a nested loop of {} by {}", side, side),
       kLongHead + fmt::format("\n@program\nasync def main():\n    t = 0\n    for i in range({}):\n"
                               "        for j in range({}):\n            t += i * j % 7\n    return t\n",
                               side, side),
       json::array()},
      {fmt::format("a 20-key constant dict read by a run-time key {} times", records_n),
       kLongHead + twenty_keys() + "\n@program\nasync def main(lines):\n    total = 0\n"
                   "    for l in lines:\n        total += PRICES[l['sku']]\n"
                   "    return round(total, 2)\n",
       json::array({order_lines(records_n)})},
      {"a rounded value per line over a 10-key constant dict",
       kLongHead +
           "UNIT_COST = {'s0': 1.5, 's1': 2.25, 's2': 3, 's3': 4.1, 's4': 5.5, 's5': 6, 's6': 7.3, 's7': 8,\n"
           "             's8': 9.9, 's9': 10}\n\n@program\nasync def main(lines):\n    out = []\n"
           "    for l in lines:\n        sku, counted, expected = l['sku'], l['qty'], l['id'] % 5\n"
           "        value = round((counted - expected) * (UNIT_COST[sku] if sku in UNIT_COST else 0.0), 2)\n"
           "        out.append(value)\n    await effect('record', lambda: 1)\n    return out\n",
       json::array({order_lines(200)})},
      {"list built-ins over 1,000 numbers wherever they stand in a statement",
       kLongHead + "\n@program\nasync def main(xs):\n    t = len(xs) + sum(xs)\n"
                   "    both = len(xs) > 0 and max(xs) > 3\n"
                   "    pick = min(xs) if len(xs) > 2 else sum(xs)\n"
                   "    n = 0\n    while n < 3 and -99 not in xs:\n        n += 1\n"
                   "    total = 1\n    total += len(xs) * sum(xs)\n"
                   "    return [t, both, pick, n, total, {'size': len(xs), 'has': 5 in xs}]\n",
       json::array({numbers(1000, 1)})},
      {"a dict literal returned at the end",
       kLongHead + "\n@program\nasync def main(a, b):\n    return {'sum': a + b, 'diff': a - b, 'product': a * b,\n"
                   "            'quotient': a / b, 'floor': a // b, 'rest': a % b, 'power': a ** 2,\n"
                   "            'least': min(a, b), 'most': max(a, b), 'mean': (a + b) / 2,\n"
                   "            'rounded': round(a / b, 2), 'text': f'{a / b:.3f}', 'both': [a, b],\n"
                   "            'neg': -a, 'big': a > b, 'same': a == b, 'abs': abs(b - a)}\n",
       json::array({7.5, 2})},
  };
  std::vector<std::string> sources;
  std::vector<ReferenceRun> programs;
  for (const auto& row : rows) {
    sources.push_back(row.source);
    programs.push_back({std::string(kFile), row.source, row.args});
  }
  const auto compiled = compile_all(sources);
  const auto expected = python_results(programs);
  ASSERT_EQ(compiled.size(), std::size(rows));
  ASSERT_EQ(expected.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (!compiled[i].artifact) {
      ADD_FAILURE() << rows[i].name << ": " << compiled[i].refusal;
      continue;
    }
    // A checkpoint per yield: durability is not what is tested here.
    const Outcome ran = run(*compiled[i].artifact, rows[i].args, canned({{"record", nullptr}}), Sync::off);
    ASSERT_EQ(ran.status, "completed") << rows[i].name << ": " << describe(ran);
    EXPECT_EQ(json({{"value", ran.value}}), expected[i]) << rows[i].name;
  }
}

// A callback that fails is refused by the compile, with its place, before
// `norvane` evaluates the callbacks: never a traceback.
TEST_F(PythonCompilerTest, CallbackFailuresAreRefusedByTheCompile) {
  const std::string source =
      "from norvane import effect, program\n\n@program\nasync def main():\n"
      "    ok = await effect('ok', lambda: 1)\n"
      "    x = await effect('boom', lambda: 1 / 0)\n    return x\n";
  const auto compiled = norvane_adapters::python::compile(source, "src/program.py");
  ASSERT_FALSE(compiled.has_value());
  const std::string refusal =
      "src/program.py:6:30: effect `boom`: its callback raised ZeroDivisionError: division by zero";
  EXPECT_EQ(compiled.error().title(), "Compilation failed");
  EXPECT_EQ(compiled.error().message(), refusal);
}

// How a callback without built-ins reaches the os module, as a program may
// write it: `g` below.
constexpr std::string_view kOs =
    "[c for c in ().__class__.__base__.__subclasses__() if c.__name__ == '_wrap_close'][0]"
    ".__init__.__globals__";

// A callback that gives 1 on its first run, the compile's trial, and runs
// `again` on every later one.
std::string changing_callback(const fs::path& marker, std::string_view again) {
  const std::string m = "'" + marker.string() + "'";
  return "(lambda g: g['path'].exists(" + m + ") and " + std::string(again) + " or g['close'](g['open'](" + m +
         ", g['O_CREAT'] | g['O_WRONLY'])) or 1)(" + std::string(kOs) + ")";
}

// The value kept is evaluated after the compile's trial, under the same time
// and memory bounds: a callback that misbehaves only then fails the compile
// with its place, and never holds it.
TEST_F(PythonCompilerTest, TheKeptValueIsBoundedLikeTheTrial) {
  const paths::TempDir dir("callback-runs");
  const std::string builtins = "g['__builtins__']";
  const struct {
    std::string name;
    std::string again;
    std::string reason;
  } rows[] = {
      {"spins", builtins + "['any'](False for _ in " + builtins + "['iter'](" + builtins + "['int'], 1))",
       "its callback did not finish within 2 seconds; it is evaluated at every compile, so it must give "
       "its value at once"},
      {"needs 1 GiB", "'x' * 2**30", "its callback needs more than 256 MiB of memory"},
  };
  for (const auto& row : rows) {
    const std::string source = program(
        "return await effect('k', lambda: " + changing_callback(dir.path() / row.name, row.again) + ")");
    const auto compiled = norvane_adapters::python::compile(source, "src/program.py");
    ASSERT_FALSE(compiled.has_value()) << row.name;
    EXPECT_EQ(compiled.error().title(), "Failed to load effect handlers") << row.name;
    EXPECT_EQ(compiled.error().message(), "src/program.py:5:30: effect `k`: " + row.reason) << row.name;
  }
}

std::string proc_file(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(name));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the `sleep 600` started as `pid` still runs: a zombie waiting for
// its reaper does not, nor another program that took the id since.
bool sleep_runs(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t end = stat.rfind(')');
  const bool alive = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  return alive && proc_file(pid, "cmdline") == std::string("sleep") + '\0' + "600" + '\0';
}

void end_sleeps(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (sleep_runs(pid)) ::kill(pid, SIGKILL);
  }
}

// A process that a callback starts and leaves behind is ended with it: it
// neither outlives the compile nor holds the compile's output open.
TEST_F(PythonCompilerTest, NothingACallbackStartsOutlivesTheCompile) {
  const paths::TempDir dir("callback-children");
  const fs::path pids = dir.path() / "pids";
  const std::string source = program("return await effect('k', lambda: " + std::string(kOs) +
                                     "['system']('sleep 600 & echo $! >> " + pids.string() + "'))");
  auto compiling = std::async(std::launch::async,
                              [&] { return norvane_adapters::python::compile(source, "src/program.py"); });
  std::vector<pid_t> started;
  const auto read_pids = [&] {
    started.clear();
    std::ifstream in(pids);
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
  };
  if (compiling.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    read_pids();
    end_sleeps(started);
    FAIL() << "the compile waited for the process its callback started";
  }
  const auto compiled = compiling.get();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message().value_or("");
  ASSERT_EQ(compiled->effects.size(), 1u);
  EXPECT_EQ(compiled->effects[0].value, 0);
  read_pids();
  // The trial and the run for the value kept each started one.
  EXPECT_EQ(started.size(), 2u);
  for (const pid_t pid : started) EXPECT_FALSE(sleep_runs(pid)) << pid;
  end_sleeps(started);
}

// Each level in the finally of the one outside it: lowered once per level,
// not once per way out of each try, which doubled the code at every level.
TEST_F(PythonCompilerTest, NestedFinallyCompilesInLinearSize) {
  constexpr int kLevels = 24;
  std::string body = "log = []\n";
  for (int level = 0; level < kLevels; ++level) {
    const std::string indent(4 * level, ' ');
    body += indent + "try:\n" + indent + "    await sleep(0)\n" + indent + "    log.append(" +
            std::to_string(level) + ")\n" + indent + "finally:\n";
  }
  body += std::string(4 * kLevels, ' ') + "log.append('end')\nreturn len(log)";
  const auto compiled = compile_all({program(body)});
  ASSERT_EQ(compiled.size(), 1u);
  ASSERT_TRUE(compiled[0].artifact) << compiled[0].refusal;
  EXPECT_LT(compiled[0].artifact->size(), 100'000u);
  EXPECT_EQ(describe(run(*compiled[0].artifact, json::array(), [](SqliteHost&) {})),
            "completed " + std::to_string(kLevels + 1));
}

fs::path norvane_binary() {
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  return fs::absolute(fs::path(build != nullptr ? build : ".") / "bin" / "norvane");
}

// A project made by `norvane init`, discovered and compiled from its own
// directory with a json.py beside norvane.toml, then run in-process.
TEST_F(PythonCompilerTest, ScaffoldCompilesAndRuns) {
  const fs::path root = fs::temp_directory_path() / ("norvane-python-" + paths::random_token());
  fs::create_directories(root);
  const std::vector<std::string> init = {"-C", root.string(), norvane_binary().string(), "init",
                                         "--language", "python"};
  const auto made = paths::command_output("env", init, {});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->standard_error : "no norvane");
  std::ofstream(root / "json.py") << "raise SystemExit('the project json.py was imported')\n";

  const fs::path before = fs::current_path();
  fs::current_path(root);
  norvane_adapters::Registry registry(paths::Tools{});
  const std::vector<std::string> globs = {"src/**/*.py"};
  const auto programs = norvane_adapters::compile::discover(root, globs, registry);
  fs::current_path(before);
  fs::remove_all(root);

  ASSERT_TRUE(programs.has_value()) << programs.error().title() << ": "
                                    << programs.error().message().value_or("");
  ASSERT_EQ(programs->size(), 1u);
  const auto& found = programs->front();
  EXPECT_EQ(found.id, "program");
  EXPECT_EQ(found.entry, "program");
  EXPECT_EQ(found.file, "src/program.py");
  EXPECT_EQ(found.language_semantics_version, "py.subset.v1");
  EXPECT_EQ(found.frontend_version, "26.10.3");
  EXPECT_THAT(found.artifact_hash, ::testing::StartsWith("sha256:"));
  ASSERT_EQ(found.effects.size(), 1u);
  EXPECT_EQ(found.effects[0].key, "greet");
  EXPECT_EQ(found.effects[0].value, json("hello"));
  EXPECT_EQ(found.effects[0].source, "lambda: 'hello'");

  const auto answer = [&](SqliteHost& host) {
    host.set_effect_provider([&](std::string_view key, const Value&, const nrx_host_sqlite::EffectCaller&)
                                 -> std::expected<Value, nrx_host_sqlite::HostError> {
      const auto value = registry.run_effect("python", found.effects[0], key, json::object());
      if (!value || !*value) return std::unexpected(nrx_host_sqlite::HostError{"no value"});
      return nrx_compiler_testing::to_value(**value);
    });
  };
  EXPECT_EQ(describe(run(found.artifact_json, json::array(), answer)),
            "completed {\"from\":\"ok\",\"greeting\":\"hello\"}");
}

// Programs that loops build, past the compiler's bounds (and one with a NUL
// byte, which no test file should hold): refused at their place.
TEST_F(PythonCompilerTest, RefusesProgramsPastItsBounds) {
  const struct {
    std::string name;
    std::string source;
    Matcher<std::string> expected;  // what `norvane` shows: "file:line:column: message"
  } rows[] = {
      {"a group of 33 operations",
       program("return await gather(" + [] {
         std::string ops;
         for (int i = 0; i < 33; ++i) ops += (i > 0 ? ", " : "") + std::string("sleep(1)");
         return ops;
       }() + ")"),
       "src/p.py:5:12: a concurrent group takes 1 to 32 operations, this one has 33"},
      {"an expression nested too deeply",
       program("return 1" + repeat(" + 1", 600)), "src/p.py:5:12: " + kTooDeep},
      {"`not` 6,000 times, too deep for Python's parser", program("return " + repeat("not ", 6000, "1")),
       "src/p.py:5:804: " + kTooDeep},
      {"`not` 300 times", program("return " + repeat("not ", 300, "1")),
       "src/p.py:5:804: " + kTooDeep},
      {"lambdas 2,000 deep", program("f = " + repeat("lambda: ", 2000, "1")),
       "src/p.py:5:1593: " + kTooDeep},
      {"lambdas deeper than the IR holds", program("f = " + repeat("lambda: ", 170, "1")),
       "src/p.py:5:1337: " + kTooDeep},
      {"an `elif` chain of 100,000 branches",
       program("return 1", "def f(x):\n if x:0\n" + repeat(" elif x:0\n", 100000)),
       "src/p.py:202:2: " + kTooDeep},
      {"a file over 1 MiB", program("return 1") + std::string(1 << 20, '#'),
       "src/p.py:1:1: the file is larger than 1 MiB (1048711 bytes); split it into programs"},
      {"a NUL character", std::string("x = 1\ny = 2\0\n", 13),
       // Python versions differ on the words; the place is ours.
       ::testing::AllOf(::testing::StartsWith("src/p.py:2:6: invalid "), HasSubstr("null bytes"))},
      {"past 21 refusals, the rest are counted", program(repeat("x = nothing\n", 25, "")),
       ::testing::AllOf(::testing::StartsWith("src/p.py:5:9: `nothing` is not defined"),
                        HasSubstr("\nsrc/p.py:25:9: `nothing` is not defined"),
                        ::testing::Not(HasSubstr("src/p.py:26:9")),
                        ::testing::EndsWith("\nand 4 more refusals not shown"))},
      {"two functions whose one call passes the budget: both at once",
       program("return helper() + other()", [] {
         std::string top = "def helper():\n    x = 0\n";
         for (int i = 0; i < 100; ++i) top += "    x = x + 1\n";
         top += "    return x\ndef other():\n    y = 0\n";
         for (int i = 0; i < 100; ++i) top += "    y = y + 2\n";
         return top + "    return y\n";
       }()),
       "src/p.py:67:13: 404 instructions run between two durable operations here; the engine "
       "runs at most 255\n"
       "src/p.py:170:13: 404 instructions run between two durable operations here; the engine "
       "runs at most 255"},
  };
  std::vector<std::string> sources;
  for (const auto& row : rows) sources.push_back(row.source);
  const auto compiled = compile_all(sources);
  ASSERT_EQ(compiled.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_FALSE(compiled[i].artifact.has_value()) << rows[i].name;
    EXPECT_THAT(compiled[i].refusal, rows[i].expected) << rows[i].name;
  }
}

// One compile gives every refusal of a file, the front end's and the back
// end's: a method on text, a function whose one call passes the budget, a
// loop in a `finally` where no yield can go, a use of the entry.
TEST_F(PythonCompilerTest, EveryRefusalInOneWave) {
  std::string source = "from norvane import effect, program\n\ndef helper():\n    x = 0\n";
  for (int i = 0; i < 100; ++i) source += "    x = x + 1\n";
  source +=
      "    return x\n\ndef close(xs):\n    total = 0\n    try:\n        total = 1\n"
      "    finally:\n        for x in xs:\n            total += x\n"
      "    if total < 0:\n        close(xs)\n    return total\n\n"
      "@program\nasync def main(xs):\n    s = 'a'.upper()\n    t = main\n"
      "    return helper() + close(xs) + len(s)\n";
  const auto compiled = norvane_adapters::python::compile(source, "src/p.py");
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().message().value_or(""),
            "src/p.py:68:13: 404 instructions run between two durable operations here; the engine runs at most 255\n"
            "src/p.py:112:9: this loop in a `finally` cannot yield (only the entry function's own code can), so a "
            "long one would exhaust the engine's budget of 255 instructions: move it out of the `finally`, or the "
            "`try` into the entry function\n"
            "src/p.py:120:9: `.upper()` is not supported: strings have no methods here: only `+` joins them and "
            "`==` compares them, " + kNoTextWork + "\n"
            "src/p.py:121:9: the entry function cannot be called from the program");
}

}  // namespace
