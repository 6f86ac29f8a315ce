// The Python compiler end to end: programs of the subset compiled by
// `nrx_engine` (through python3 and the back end) and run in-process on a
// temporary SQLite host; programs outside it refused with their place; and a
// project made by `norvane init` discovered, compiled and run.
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
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"
#include "system/tools.hpp"
#include "base/test_sizes.hpp"
#include "engine/host-sqlite/test_run.hpp"
#include "engine/host-sqlite/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = norvane_system::paths;
using nlohmann::json;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::Value;
using nrx_host_sqlite::test::HostSetup;
using nrx_host_sqlite::test::Sync;
using nrx_base::test::sized;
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

struct Compiled {
  std::optional<std::string> artifact;
  std::string error;
  json effects = json::object();  // each effect's key to the value it answers
};

std::vector<Compiled> compile_all(const std::vector<std::string>& sources) {
  json batch = json::array();
  for (const auto& source : sources) batch.push_back({kFile, source});
  const std::vector<std::string> args = {"-c", std::string(kBatch)};
  const std::array<std::string, 1> env = {"PYTHONSAFEPATH=1"};
  auto output = paths::command_output("python3", args, batch.dump(), env);
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "the batch compile failed: " << (output ? output->standard_error : "");
    return std::vector<Compiled>(sources.size(), Compiled{std::nullopt, "no answer"});
  }
  std::vector<Compiled> out;
  for (const auto& answer : json::parse(output->standard_output)) {
    if (answer.contains("artifact")) {
      out.push_back({answer["artifact"].get<std::string>(), "", answer["effects"]});
    } else {
      out.push_back({std::nullopt, answer["error"].get<std::string>()});
    }
  }
  return out;
}

Value to_value(const json& plain) {
  if (plain.is_null()) return Value::null();
  if (plain.is_boolean()) return Value::boolean(plain.get<bool>());
  if (plain.is_number()) return Value::number(plain.get<double>());
  if (plain.is_string()) return Value::string(plain.get<std::string>());
  if (plain.is_array()) {
    Value::Array elements;
    for (const auto& element : plain) elements.push_back(to_value(element));
    return Value::array(std::move(elements));
  }
  Value::Object members;
  for (const auto& [key, member] : plain.items()) members.emplace(key, to_value(member));
  return Value::object(std::move(members));
}

// Like JSON, with integral numbers written as integers and `undefined` kept.
std::string show(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Undefined:
      return "undefined";
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return *value.get_if<Value::Bool>() ? "true" : "false";
    case Value::Kind::Number: {
      const double x = *value.get_if<Value::Number>();
      if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 1e15) {
        return std::to_string(static_cast<long long>(x));
      }
      return json(x).dump();
    }
    case Value::Kind::String:
      return json(*value.get_if<Value::String>()).dump();
    case Value::Kind::Array: {
      std::string out = "[";
      for (const auto& element : *value.get_if<Value::Array>()) {
        out += (out.size() > 1 ? "," : "") + show(element);
      }
      return out + "]";
    }
    case Value::Kind::Object: {
      std::string out = "{";
      for (const auto& [key, member] : *value.get_if<Value::Object>()) {
        out += (out.size() > 1 ? "," : "") + json(key).dump() + ":" + show(member);
      }
      return out + "}";
    }
    case Value::Kind::Ref:
      break;
  }
  return "ref";
}

std::vector<Value> to_values(const json& args) {
  std::vector<Value> values;
  for (const auto& arg : args) values.push_back(to_value(arg));
  return values;
}

// What a run came to, as the tables compare it: status, then result or error.
std::string outcome(const std::expected<nrx_host_sqlite::runtime::RunResult, nrx_host_sqlite::HostError>& result) {
  if (!result) return "error: " + result.error().display();
  std::string out(nrx_state::continuation::to_string(result->status));
  if (result->result) out += " " + show(*result->result);
  if (result->error) out += ": " + *result->error;
  return out;
}

// Runs an artifact as execution `id` of `host` to its end, or until it suspends.
std::string run_on(SqliteHost& host, const std::string& artifact, const json& args, std::string_view id = "e1") {
  return outcome(
      nrx_host_sqlite::runtime::start_execution_with_args(host, artifact, std::string(id), to_values(args)));
}

// Runs an artifact to its end, or until it suspends, on a fresh database.
std::string run(const std::string& artifact, const json& args, const HostSetup& setup, Sync sync = Sync::full) {
  return outcome(nrx_host_sqlite::test::run_artifact(artifact, to_values(args), sync, setup));
}

HostSetup canned(json effects) {
  return [effects](SqliteHost& host) {
    for (const auto& [key, value] : effects.items()) host.canned_results[key] = to_value(value);
  };
}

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

const std::string kChild =
    "from norvane import program\n@program\nasync def main(a=1, b=2):\n    return a + b\n";

// `tail` after `times` copies of `text`.
std::string repeat(std::string_view text, int times, std::string_view tail = "") {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out + std::string(tail);
}

const std::string kTooDeep = "the program nests too deeply to compile";
const std::string kFormats =
    "the format specs here are of numbers: fill, alignment, sign, width, `,` or `_`, and the types `f`, "
    "`%` and `d` (`{x:.2f}`, `{x:,.2f}`, `{x:.1%}`, `{n:05d}`, `{x:>10.2f}`); return the number and "
    "format it where the result is read";
// What a refusal of work on text says does work instead.
const std::string kNoTextWork =
    "and a Python effect cannot do it for the program, since its callback cannot see the program's values "
    "(it gives the value it gave when compiled): shape the text before it is sent as input, or write this "
    "program in TypeScript or Rust, whose effects receive their inputs";

class PythonCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(PythonCompilerTest, RunsSubsetPrograms) {
  const auto none = [](SqliteHost&) {};
  const struct {
    std::string name;
    std::string source;
    json args;
    std::function<void(SqliteHost&)> setup;
    std::string expected;
  } rows[] = {
      {"arithmetic under Python's rules",
       program("return [7 // 2, -7 // 2, 7 % -3, 2 ** 10, 7 / 2, 1 + True, -(3), 'a' + 'b']"),
       json::array(), none, "completed [3,-4,-2,1024,3.5,2,-3,\"ab\"]"},
      {"comparisons, chained ones too, and identity",
       program("x = 5\nd = {'k': 5}\n"
               "return [1 < x < 10, 1 < x > 6, x == 5 != 4, 0 <= d['k'] <= x, x is None, "
               "None is None, x is not None, not x, [1, {'a': 2}] == [1, {'a': 2}]]"),
       json::array(), none, "completed [true,false,true,true,false,true,true,false,true]"},
      {"and/or give the deciding operand",
       program("return [0 or 'a', '' and 1, 1 and 2, None or None, 'x' if 0 else 'y']"),
       json::array(), none, "completed [\"a\",\"\",2,null,\"y\"]"},
      {"if/elif/else in a helper, module constants",
       program("return [classify(-2), classify(0), classify(LIMIT + 1), LIMIT]",
               "LIMIT = 10\n"
               "def classify(n):\n"
               "    if n < 0:\n        return 'negative'\n"
               "    elif n == 0:\n        return 'zero'\n"
               "    elif n > LIMIT:\n        return 'big'\n"
               "    else:\n        return 'small'\n"),
       json::array(), none, "completed [\"negative\",\"zero\",\"big\",10]"},
      {"while with break and continue",
       program("total = 0\nn = 0\nwhile True:\n    n += 1\n    if n % 2 == 0:\n        continue\n"
               "    if n > 7:\n        break\n    total += n\nreturn [total, n]"),
       json::array(), none, "completed [16,9]"},
      {"for over lists and ranges; the name keeps its last value",
       program("seen = []\nfor x in [3, 4, 5]:\n    if x == 4:\n        continue\n"
               "    seen.append(x)\n"
               "for i in range(3):\n    seen.append(i)\n"
               "await sleep(0)\n"
               "for i in range(2, 10, 3):\n    seen.append(i)\n"
               "await sleep(0)\n"
               "for j in range(5, 0, -2):\n    seen.append(j)\n"
               "for k in range(0):\n    seen.append('never')\n"
               "return [seen, i, j]"),
       json::array(), none, "completed [[3,5,0,1,2,2,5,8,5,3,1],8,1]"},
      {"range bounds are read once",
       program("n = 3\ncount = 0\nfor i in range(n):\n    n = 10\n    count += 1\nreturn count"),
       json::array(), none, "completed 3"},
      {"closures share variables: nonlocal, lambdas, late binding",
       program("count = 0\n"
               "def bump(by=1):\n    nonlocal count\n    count += by\n    return count\n"
               "bump()\nbump(5)\n"
               "fs = []\nfor i in range(3):\n    fs.append(lambda: i * 10)\n"
               "def outer():\n    x = 'o'\n    def inner():\n        return x + count_text()\n"
               "    return inner\n"
               "count_text = lambda: 'k'\n"
               "return [count, fs[0](), fs[2](), outer()()]"),
       json::array(), none, "completed [6,20,20,\"ok\"]"},
      {"recursion and function values",
       program("apply = twice\nreturn [fact(5), apply(lambda v: v + 1, 3)]",
               "def fact(n):\n    return 1 if n <= 1 else n * fact(n - 1)\n"
               "def twice(f, v):\n    return f(f(v))\n"),
       json::array(), none, "completed [120,5]"},
      {"try/except/finally, raise and re-raise",
       program("log = []\n"
               "try:\n    raise ValueError('bad')\nexcept Exception as e:\n    log.append(e)\n"
               "finally:\n    log.append('finally')\n"
               "try:\n    try:\n        raise RuntimeError\n    except:\n        log.append('inner')\n"
               "        raise\nexcept BaseException as again:\n    log.append(again)\n"
               "try:\n    x = [1][5]\nexcept Exception as e:\n    log.append(e)\n"
               "try:\n    x = 1 / 0\nexcept Exception as e:\n    log.append(e)\n"
               "return [log, guarded()]",
               "def guarded():\n    out = []\n    for i in range(3):\n        try:\n"
               "            if i == 1:\n                break\n"
               "            out.append(i)\n        finally:\n            out.append('f')\n"
               "    return out\n"),
       json::array(), none,
       "completed [[\"bad\",\"finally\",\"inner\",\"RuntimeError\",\"IndexError\","
       "\"ZeroDivisionError\"],[0,\"f\",\"f\"]]"},
      {"a throw out of a loop lets the list change again",
       program("xs = [1, 2, 3]\ntry:\n    for x in xs:\n        raise ValueError('out')\n"
               "except Exception:\n    xs.append(4)\nreturn len(xs)"),
       json::array(), none, "completed 4"},
      {"a number annotated an int that has a fraction fails to become text",
       "from norvane import program\n@program\nasync def main(order):\n"
       "    price: int = order['price']\n    return str(price)\n",
       json::array({json{{"price", 2.5}}}), none,
       "failed: a number with a fraction becomes text here only with a fixed number of decimals, "
       "f\"{x:.2f}\""},
      {"a module constant dict read by a key it lacks raises KeyError",
       "from norvane import program\nCOST = {'pen': 2}\n@program\nasync def main(order):\n"
       "    return COST[order['sku']]\n",
       json::array({json{{"sku", "ink"}}}), none, "failed: KeyError"},
      {"an uncaught raise fails the execution", program("raise ValueError('boom')"),
       json::array(), none, "failed: boom"},
      {"falling off the end returns None", program("x = 1"), json::array(), none,
       "completed null"},
      {"members, indexes and assignment through them",
       program("d = {'a': {'b': [1, 2, 3]}, 'n': 1}\nxs = d['a']['b']\n"
               "xs[0] += 10\nd['n'] = xs[-1]\nd['new']: int = len(xs)\n"
               "return [d['n'], xs[0], d['new'], 'new' in d, 'gone' in d, 'n' not in d]"),
       json::array(), none, "completed [3,11,3,true,false,false]"},
      {"entry parameters with a default",
       "from norvane import program\n@program\nasync def main(order, qty=2):\n"
       "    \"\"\"Totals an order.\"\"\"\n    return order['price'] * qty\n",
       json::array({json{{"price", 3}}}), none, "completed 6"},
      {"effects with and without input; a failed effect is caught",
       program("a = await effect('a', lambda: 1, {'x': 1})\nb = 1 + await effect('b', lambda: 2)\n"
               "try:\n    await effect('bad', lambda: 0)\nexcept Exception as e:\n    b = [b, e]\n"
               "return [a, b]"),
       json::array(), canned({{"a", "ra"}, {"b", 2}, {"bad", "__fail__"}}),
       "completed [\"ra\",[3,\"failed\"]]"},
      {"sleep and sleep_until are fast-forwarded",
       program("await sleep(1.5)\nawait sleep_until(1700000000)\nn = 2\nawait sleep(n)\n"
               "return 'slept'"),
       json::array(), none, "completed \"slept\""},
      {"an event with the armed payload", program("return await wait_for_event('greeted')"),
       json::array(), none, "completed \"ok\""},
      {"an event with a supplied payload", program("return await wait_for_event('paid')"),
       json::array(),
       [](SqliteHost& host) {
         host.supplied_event = "paid";
         host.supplied_payload = Value::string("cash");
       },
       "completed \"cash\""},
      {"a suspended wait", program("return await wait_for_event('never')"), json::array(),
       [](SqliteHost& host) { host.payload_armed = false; }, "suspended"},
      // The effect settles as it is issued, before the driver delivers the event.
      {"groups: gather waits for all, race takes the first settled",
       program("all = await gather(effect('a', lambda: 1), sleep(1), wait_for_event('e'))\n"
               "first = await race(wait_for_event('e2'), effect('b', lambda: 2))\n"
               "return [all, first]"),
       json::array(), canned({{"a", "ra"}, {"b", "rb"}}),
       "completed [[\"ra\",undefined,\"ok\"],\"rb\"]"},
      {"invoke another program",
       program("return [await invoke('child'), await invoke('child', 10, 20)]"), json::array(),
       nullptr, "completed [3,30]"},
      {"a list the compiler can see is tested by its length",
       program("items = []\nlog = []\nif not items:\n    log.append('empty')\n"
               "fallback = items or ['none']\nitems.append(1)\n"
               "while items and len(log) < 3:\n    log.append(len(items) if items else 'never')\n"
               "return [log, fallback, 'yes' if not [] else 'no']"),
       json::array(), none, "completed [[\"empty\",1,1],[\"none\"],\"yes\"]"},
      {"a loop past the budget without a durable operation runs, with yields of its own",
       program("n = 0\nwhile n < 1000:\n    n += 1\nreturn n"), json::array(), none, "completed 1000"},
  };
  std::vector<std::string> sources = {kChild};
  for (const auto& row : rows) sources.push_back(row.source);
  const auto compiled = compile_all(sources);
  ASSERT_EQ(compiled.size(), sources.size());
  ASSERT_TRUE(compiled[0].artifact) << compiled[0].error;
  const std::string child = *compiled[0].artifact;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const auto& result = compiled[i + 1];
    if (!result.artifact) {
      ADD_FAILURE() << row.name << ": " << result.error;
      continue;
    }
    const auto setup = row.setup ? row.setup : [&child](SqliteHost& host) {
      host.child_programs["child"] = child;
    };
    EXPECT_EQ(run(*result.artifact, row.args, setup), row.expected) << row.name;
  }
}

// A body that appends each of `values` to a list, pausing after each so that
// every one has the whole instruction budget, and returns the list.
std::string steps(std::initializer_list<std::string_view> values, std::string_view before = "") {
  std::string out = std::string(before) + "r = []\n";
  for (const auto value : values) out += "r.append(" + std::string(value) + ")\nawait sleep(0)\n";
  return out + "return r";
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

// Runs every [source, args] pair in one python3 run: each answer is the
// entry's result, or {"error": message} when it raised.
const std::string kPythonRuns = std::string(kPythonNorvane) + R"(
for source, args in json.load(sys.stdin):
    try:
        exec(compile(source, "p.py", "exec"), {})
        # A dataclass is written as the dict of its fields.
        print(json.dumps(asyncio.run(entries[-1](*args)), default=vars))
    except Exception as err:
        print(json.dumps({"error": str(err)}))
)";

std::vector<json> python_results(const std::vector<std::pair<std::string, json>>& programs) {
  json batch = json::array();
  for (const auto& [source, args] : programs) batch.push_back({source, args});
  const std::vector<std::string> args = {"-c", std::string(kPythonRuns)};
  const auto output = paths::command_output("python3", args, batch.dump(), {});
  std::vector<json> out;
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "python3 failed: " << (output ? output->standard_error : "");
    return std::vector<json>(programs.size());
  }
  std::istringstream lines(output->standard_output);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

// What the engine gives, in the shape `python_results` writes; effects answer
// the values of `effects` by key.
json engine_result(const std::string& artifact, const json& args, const json& effects = json::object()) {
  const std::string ran = run(artifact, args, canned(effects));
  if (ran.starts_with("completed ")) {
    const json value = json::parse(ran.substr(10), nullptr, false);
    return value.is_discarded() ? json(ran) : value;
  }
  if (ran.starts_with("failed: ")) return json{{"error", ran.substr(8)}};
  return json(ran);
}

// A body that formats each of `values` with each of `specs`, one value a
// stretch, and returns the texts.
std::string formats(std::initializer_list<std::string_view> specs, std::string_view values) {
  std::string out = "r = []\n";
  for (const auto spec : specs) {
    // The pause before each loop keeps its first round out of the stretch
    // that a loop before it, taken as running no round, leaves open.
    out += "await sleep(0)\nfor x in " + std::string(values) + ":\n    r.append(f'{x:" + std::string(spec) +
           "}')\n    await sleep(0)\n";
  }
  return out + "return r";
}

// Everyday constructs, each compiled, run by the engine and compared, as a
// JSON value, with what Python itself gives for the same program.
TEST_F(PythonCompilerTest, EverydayCodeGivesWhatPythonGives) {
  const struct {
    std::string name;
    std::string source;
    json args = json::array();
  } rows[] = {
      {"match over literal cases",
       program("return [kind(1), kind(2), kind(3), kind('a'), kind(None), kind(True), kind(9)]",
               "def kind(x):\n"
               "    match x:\n"
               "        case 1 | 2:\n            return 'small'\n"
               "        case 3 if x > 2:\n            return 'three'\n"
               "        case 'a':\n            return 'letter'\n"
               "        case None:\n            return 'none'\n"
               "        case True:\n            return 'yes'\n"
               "        case _:\n            return 'other'\n")},
      {"list comprehensions: a filter, nested loops, ranges, unpacking",
       program(steps({"[x * 2 for x in xs if x > 1]", "[a + b for a in [1, 2] for b in [10, 20]]",
                      "[i * i for i in range(4)]", "[p[0] for p in [[1, 2], [3, 4]]]",
                      "[a * b for a, b in [[1, 2], [3, 4]]]", "[[y for y in xs if y == x] for x in [1]]"},
                     "xs = [3, 1, 4, 1, 5]\n"))},
      {"a comprehension reads its first list where it stands, before its own names exist",
       "from norvane import program\n@program\nasync def main(x):\n"
       "    return [[x * 2 for x in x], [i for i in range(len(x))], [[j, x] for j, x in enumerate(x, 1)],\n"
       "            sum(x for x in x), [x for x in [1] for x in [x, x + 1]]]\n",
       json::array({json::array({1, 2, 3})})},
      {"list.pop: the last item, an item by index, an empty list raising IndexError",
       program("stack = [1, 2, 3]\ntop = stack.pop()\nstack.pop(0)\nout = [top, list(stack)]\n"
               "queue = [x * 10 for x in [1, 2, 3, 4]]\nitem = queue.pop(-3)\nout.append(item)\n"
               "while queue:\n    item = queue.pop()\n    out.append(item)\n"
               "try:\n    queue.pop()\nexcept IndexError:\n    out.append('empty')\n"
               "return out")},
      {"int() of a number cuts its fraction off",
       "from norvane import program\n@program\nasync def main(a):\n"
       "    return [int(2.7), int(-2.7), int(a['n']), int(True), int(7 / 2), f'{int(a[\"n\"])}']\n",
       json::array({json{{"n", 19.5}}})},
      {"import asyncio with asyncio.gather, and from asyncio import gather",
       "import asyncio\nfrom asyncio import gather as together\nfrom norvane import effect, program\n"
       "@program\nasync def main():\n"
       "    a, b = await asyncio.gather(effect('a', lambda: 1), effect('b', lambda: 'two'))\n"
       "    c = await together(effect('c', lambda: [3]))\n"
       "    return [a, b, c]\n"},
      {"lists joined and repeated, extended in place; text repeated",
       program("xs = [1, 2] + [3]\nys = xs\nys += [4]\nzs = 2 * [0]\n"
               "return [xs, ys, zs, xs * 0, '-' * 3, 'ab' * 0, [] + xs]")},
      {"enumerate and zip",
       program("out = []\nfor i, x in enumerate(['a', 'b']):\n    out.append([i, x])\n"
               "for i, x in enumerate(['c'], 5):\n    out.append([i, x])\n"
               "await sleep(0)\n"
               "for a, b in zip([1, 2, 3], ['x', 'y']):\n    out.append([a, b])\n"
               "await sleep(0)\n"
               "return [out, list(enumerate([7, 8], start=1)), list(zip([1, 2], [3, 4], [5]))]")},
      {"sum, min and max",
       program(steps({"sum([1, 2, 3])", "sum([0.1, 0.2, 0.3])", "sum([], 10)", "sum(x['p'] for x in xs)",
                      "min([4, 2, 8])", "max(4, 9, 2)", "min(3, 1.5)", "max([2.5])",
                      "min(xs, key=lambda x: x['p'])['n']", "max(xs, key=lambda x: x['p'])['n']",
                      "max([1, 1.0])", "min([-0.0, 0.0])"},
                     "xs = [{'p': 3, 'n': 'a'}, {'p': 1, 'n': 'b'}, {'p': 3, 'n': 'c'}, "
                     "{'p': 1, 'n': 'd'}]\n"))},
      {"min of an empty list raises", program("return min([])")},
      {"any and all, stopping at the first that decides",
       program(steps({"any([0, 2])", "any([])", "all([1, 1])", "all([])", "all([1, 0])",
                      "any(x['ok'] for x in xs)", "all(x['ok'] for x in [{'ok': False}, {}])",
                      "any(y > 2 for y in [1, 2, 3])"},
                     "xs = [{'ok': True}, {}]\n"))},
      {"sorted and sort: stable, by a key, reversed",
       program(steps({"[x['n'] for x in up]", "[x['n'] for x in down]", "sorted([2.5, -1, 0])",
                      "sorted([])", "ys", "zs"},
                     "xs = [{'p': 2, 'n': 'a'}, {'p': 1, 'n': 'b'}, {'p': 2, 'n': 'c'}]\n"
                     "up = sorted(xs, key=lambda x: x['p'])\nawait sleep(0)\n"
                     "down = sorted(xs, key=lambda x: x['p'], reverse=True)\nawait sleep(0)\n"
                     "ys = [3, 1, 2]\nys.sort()\nawait sleep(0)\n"
                     "zs = [1, 3, 2]\nzs.sort(key=lambda z: z, reverse=True)\nawait sleep(0)\n"))},
      {"in and not in over lists",
       program(steps({"1 in xs", "'a' in xs", "'b' not in xs", "[2] in xs", "3 in ys",
                      "5 in [1, 2]", "'k' in {'k': 1}"},
                     "xs = [1, 'a', [2]]\nys = sorted([3, 4])\n"))},
      {"a function in a variable that makes text of its annotated parameter",
       program("f = text\nreturn [f(3), f(-12)]", "def text(x: int):\n    return str(x)\n")},
      {"len and list",
       program("xs = [1, 2]\nys = list(xs)\nys.append(3)\nreturn [len(xs), ys, list(), list(x for x in xs)]")},
      {"list.extend: by a literal, by itself, through another name, in a member, the receiver read first",
       "from dataclasses import dataclass\nfrom norvane import program\n"
       "@dataclass\nclass Bag:\n    items: list\n"
       "def put(log, name, value):\n    log.append(name)\n    return value\n"
       "@program\nasync def main(a):\n    xs = [1]\n    xs.extend([2, 3])\n    xs.extend(xs)\n"
       "    ys = xs\n    ys.extend(xs)\n    zs = []\n    zs.extend(a)\n    zs.extend((4, 5))\n"
       "    zs.extend(sorted(a))\n    zs.extend([x * 10 for x in a])\n    zs.extend(zip(a, a))\n"
       "    zs.extend([])\n    log = []\n    put(log, 'target', zs).extend(put(log, 'items', [6]))\n"
       "    d = {'k': [0]}\n    d['k'].extend(a)\n    b = Bag([1])\n    b.items.extend(a)\n"
       "    a.extend([7])\n    return [xs, ys is xs, zs, log, d, b, a]\n",
       json::array({json::array({3, 1, 2})})},
      {"dataclasses as dicts: fields, defaults, methods, keyword arguments",
       "from dataclasses import dataclass\n" +
           program("a = Item('pen', 2.5)\nb = Item(qty=3, name='ink', price=4)\n"
                   "b.qty += 1\n"
                   "return [a, b.total(), a.total(), b.label('x'), a == Item('pen', 2.5, 1)]",
                   "@dataclass\nclass Item:\n    \"\"\"A line of an order.\"\"\"\n"
                   "    name: str\n    price: float\n    qty: int = 1\n"
                   "    def total(self):\n        return self.price * self.qty\n"
                   "    def label(self, prefix, sep='-'):\n        return prefix + sep + self.name\n")},
      {"module constants: nested lists and dicts, built once, read everywhere",
       program(steps({"RATES['express']['base'] + STEPS[1]", "rate('standard')", "same() is RATES",
                      "list(RATES.keys())", "[k for k, v in RATES.items()]",
                      "[len(v) for v in SIZES.values()]", "NAMES"}),
               "LIMIT = 10\nRATES = {'standard': [5, 7.5], 'express': {'base': 12, 'per_kg': -2}}\n"
               "STEPS = [LIMIT, LIMIT * 2, -LIMIT]\nSIZES = {'s': [1], 'm': [1, 2]}\n"
               "NAMES = ['a', 'b']\n"
               "def rate(kind):\n    return RATES['standard'] if kind == 'standard' else None\n"
               "def same():\n    return RATES\n")},
      {"round: ties to even, to digits at the exact decimal value",
       program(steps({"round(0.5)", "round(1.5)", "round(2.5)", "round(-0.5)", "round(-1.5)",
                      "round(0.49999999999999994)", "round(2.675, 2)", "round(0.015, 2)",
                      "round(1.005, 2)", "round(123456.785, 2)", "round(1234567.891, 1)",
                      "round(2.5, 0)", "round(-2.675, 2)", "round(7, 2)"}))},
      {"fixed decimals in f-strings",
       program(steps({"f'{0.015:.2f}'", "f'{1.005:.2f}'", "f'{2.675:.2f}'", "f'{-0.5:.0f}'",
                      "f'{0.5:.0f}'", "f'{1.5:.0f}'", "f'{2.5:.0f}'", "f'{123456.785:.2f}'",
                      "f'{1234567.891:.2f}'", "f'{x:.3f}'", "f'{7:.1f}'"},
                     "x = 2 / 3\n"))},
      {"number formats: thousands separators, percentages, signs",
       program(formats({",.2f", "_.3f", ".1%", ",.0%", "+.1f", " .2f"},
                       "[0, 5, -5, 123, 1234.5, 0.125, 2.675, -0.001, 0.5, 1e400, -1e400, 1e400 - 1e400]"))},
      {"number formats of ints: separators, signs, zero padding, fills",
       program(formats({",d", "+d", "05d", "x<6d", ">+7,d", "_", "^7"}, "[0, 5, -5, 1234, -98765, 42]"))},
      {"number formats: widths, fills, alignments, zero padding",
       program(formats({"8.2f", "<8.1f", "^9.1f", "*>7.1f", "=+8.1f", "08.2f", "7.1%", "3.1f"},
                       "[7, -3, 42.5, -9.5, 1e400, 1e400 - 1e400]"))},
      {"number formats: a grouped carry, an int that is a float, the width of a name's int",
       program(steps({"f'{999.96:,.1f}'", "f'{n:,}'", "f'{len(xs):>4}'", "f'{-n:012}'", "f'{7 // 2:03}'",
                      "f'{n:}'", "bad(2.5)", "bad(2)"},
                     "n = 1234567\nxs = [1, 2]\nawait sleep(0)\n"),
               "def bad(x):\n    try:\n        return f'{x:d}'\n    except Exception:\n"
               "        return 'raised'\n")},
      {"str, f-strings over strings and integers, joining and comparing text",
       program(steps({"str(42)", "str(-7)", "f'{n} items for {name}'", "f'{len(xs)}/{n + 1}'",
                      "f'{n > 1}{None}'", "'a' + name == 'aVessa'", "f'plain'", "str(n * 2)"},
                     "n = 3\nname = 'Vessa'\nxs = [1, 2]\n"))},
      {"abs and math.floor, ceil, trunc",
       "import math\nfrom math import floor\n" +
           program(steps({"abs(-2.5)", "abs(3)", "math.floor(-2.5)", "math.ceil(2.1)",
                          "math.trunc(-2.7)", "floor(7 / 2)", "math.ceil(-0.5) == 0"}))},
      {"dict get with a constant key",
       program("d = {'a': 1, 'n': None}\n"
               "return [d.get('a'), d.get('b'), d.get('b', 5), d.get('n', 5), d.get('a', 0) + 1]")},
      {"dataclasses of two classes, or an instance and a dict, are never equal",
       "from dataclasses import dataclass\n" +
           program(steps({"A(1) == B(1)", "A(1) == {'x': 1}", "{'x': 1} != A(1)", "a == A(1)",
                          "a != B(1)", "a == order", "a.x == b.x", "a in [A(2), A(1)]", "a in [B(1)]",
                          "[a.same(A(1)), a.same(b)]"},
                         "a = A(1)\nb = B(1)\norder = await wait_for_event('order')\n"),
                   "@dataclass\nclass A:\n    x: int\n"
                   "    def same(self, other):\n        return self.x == other.x\n"
                   "@dataclass\nclass B:\n    x: int\n")},
      {"error classes: raised with a message, caught by class, `str(e)`, raised again",
       program("out = []\n"
               "for card in ['ok', 'expired', 'big']:\n    try:\n"
               "        out.append(charge(card))\n    except PaymentError as e:\n"
               "        out.append(str(e))\n"
               "    await sleep(0)\n"
               "try:\n    decline('expired')\nexcept (CardDeclined, ValueError) as e:\n"
               "    out.append('declined: ' + str(e))\n"
               "try:\n    out.append(12 // 0)\nexcept ArithmeticError:\n    out.append('zero')\n"
               "await sleep(0)\n"
               "try:\n    try:\n        decline('gift')\n    except CardDeclined:\n"
               "        out.append('inner')\n        raise\nexcept PaymentError as e:\n"
               "    out.append(str(e))\n"
               "return out",
               "class PaymentError(Exception):\n    \"\"\"A payment that cannot go through.\"\"\"\n"
               "class CardDeclined(PaymentError):\n    pass\n"
               "def decline(card: str):\n    raise CardDeclined(f'card {card} declined')\n"
               "def charge(card):\n    if card == 'expired':\n        decline(card)\n"
               "    if card == 'big':\n        raise PaymentError('over the limit')\n"
               "    return 5\n")},
      {"an `except` lets what the engine raises of other classes pass, told by its message",
       "from norvane import program, sleep\n"
       "class ShareError(Exception):\n    pass\n"
       "def share(total):\n    if total == 0:\n        raise ShareError('nothing to share')\n"
       "    return 100 // total\n"
       "def split(order):\n    try:\n        return share(order['total'])\n"
       "    except ShareError as e:\n        return str(e)\n"
       "def pair(order):\n    try:\n        a, b = order['pair']\n        return a + b\n"
       "    except KeyError:\n        return 'no pair'\n"
       "@program\nasync def main(orders):\n    out = []\n"
       "    for order in orders:\n        for f in [split, pair]:\n            try:\n"
       "                out.append(f(order))\n            except Exception as e:\n"
       "                out.append('passed on')\n        await sleep(0)\n    return out\n",
       json::array({json::array({{{"total", 4}, {"pair", {1, 2}}}, {{"total", 0}, {"pair", {1}}},
                                 json::object()})})},
      {"an error class nobody catches fails the run with its message",
       program("raise OutOfStock('no ink left')", "class OutOfStock(LookupError):\n    pass\n")},
      {"tuples: returned, unpacked, swapped, in module constants and loops",
       program(steps({"[share, rest]", "[a, b]", "[A, B, PAIRS]", "[k + str(v) for k, v in PAIRS]",
                      "(1, 'x') == (1, 'x')", "2 in (1, 2)", "len((3, 4, 5))"},
                     "share, rest = split(B, 5)\na, b = 1, 2\na, b = b, a\n"),
               "A, B = 8, 18\nPAIRS = [('a', 3), ('b', 1)]\n"
               "def split(total, parts):\n    share = total // parts\n"
               "    return share, total - share * parts\n")},
      {"unpacking a list of another length raises Python's ValueError",
       program("out = []\nfor n in [1, 3, 2]:\n    try:\n        x, y = items(n)\n"
               "        out.append(x + y)\n    except ValueError as e:\n        out.append(str(e))\n"
               "    await sleep(0)\n"
               "for rows in [[[1, 2], [3]], [[4, 5, 6]]]:\n    try:\n        for x, y in rows:\n"
               "            out.append(x * y)\n    except ValueError as e:\n        out.append(str(e))\n"
               "    await sleep(0)\n"
               "try:\n    out.append([x for x, y in [[1, 2], [3, 4, 5]]])\nexcept ValueError as e:\n"
               "    out.append(str(e))\n"
               "await sleep(0)\n"
               "a, b, c = items(2)\nreturn out",
               "def items(n):\n    return [i * 10 for i in range(n)]\n")},
      {"a tuple as a sort key compares item by item",
       program(steps({"up[0]['id']", "down[0]['id']",
                      "min(ROWS, key=lambda t: (t['p'], t['n']))['id']", "max(ROWS, key=rank)['id']",
                      "rows[0]['id']"},
                     "await sleep(0)\nup = sorted(TWO, key=lambda t: (t['p'], t['n']))\nawait sleep(0)\n"
                     "down = sorted(TWO, key=lambda t: (t['p'], -t['n']), reverse=True)\n"
                     "await sleep(0)\nrows = list(TWO)\nawait sleep(0)\nrows.sort(key=rank)\n"
                     "await sleep(0)\n"),
               "ROWS = [{'p': 2, 'n': 1, 'id': 'x'}, {'p': 1, 'n': 5, 'id': 'y'}, "
               "{'p': 2, 'n': 0, 'id': 'z'}]\nTWO = [{'p': 2, 'n': 1, 'id': 'x'}, {'p': 2, 'n': 0, 'id': 'z'}]\n"
               "def rank(t):\n    return t['p'], t['n']\n")},
      {"a module constant dict read by a key computed at run time",
       "from norvane import program, sleep\n"
       "UNIT_COST = {'pen': 2, 'ink': 5.5, 'pad': 3}\n"
       "def cost(sku, qty):\n    return UNIT_COST[sku] * qty\n"
       "@program\nasync def main(order):\n    out = []\n"
       "    for sku in ['pen', 'pad']:\n        out.append(cost(sku, 2))\n    await sleep(0)\n"
       "    out.append([UNIT_COST.get(order['sku'], -1), UNIT_COST.get('ink'), UNIT_COST.get(order['sku'])])\n"
       "    await sleep(0)\n    out.append([s in UNIT_COST for s in ['ink', 'x', 1]])\n"
       "    await sleep(0)\n    out.append(order['sku'] not in UNIT_COST)\n"
       "    try:\n        out.append(UNIT_COST[order['sku']])\n    except KeyError:\n"
       "        out.append('missing')\n    return out\n",
       json::array({json{{"sku", "zzz"}}})},
      {"an int becomes text; a float's is refused at compile time",
       program(steps({"f'{7 // 2}'", "str(len([1, 2]) * 3)", "f'{round(2.5)}|{-n}|{n ** 2}'",
                      "f'{max(n, 10) % 7}'"},
                     "n = 4\n"))},
      {"text fields compared in a generator, and members of the input annotated as text or ints",
       "from dataclasses import dataclass\nfrom norvane import program\n"
       "@dataclass\nclass Sale:\n    card: str\n    qty: int\n"
       "@program\nasync def main(a, declined):\n    s = Sale(a['card'], a['qty'])\n"
       "    hour: int = a['hour']\n    sku: str\n    sku = a['sku']\n"
       "    return [any(c == s.card for c in declined), s.card in declined, f'at {hour}:00',\n"
       "            str(s.qty), f'{s.card}|{sku}', str(sku) + str(hour)]\n",
       json::array({json{{"card", "x1"}, {"qty", 3}, {"hour", 19}, {"sku", "pen"}}, json::array({"x0", "x1"})})},
      {"`in` over a list annotated as one of dataclass instances",
       "from dataclasses import dataclass\nfrom norvane import program\n"
       "@dataclass\nclass Sale:\n    card: str\n@dataclass\nclass Refund:\n    card: str\n"
       "def has(xs: list[Sale], s: Sale):\n    return s in xs\n"
       "def refunded(xs: list[Sale], r: Refund):\n    return r not in xs\n"
       "@program\nasync def main(cards):\n    sales = [Sale(c) for c in cards]\n"
       "    return [has(sales, Sale('x1')), has(sales, Sale('zz')), refunded(sales, Refund('x1'))]\n",
       json::array({json::array({"x0", "x1"})})},
  };
  std::vector<std::string> sources;
  std::vector<std::pair<std::string, json>> programs;
  for (const auto& row : rows) {
    sources.push_back(row.source);
    programs.emplace_back(row.source, row.args);
  }
  const auto compiled = compile_all(sources);
  const auto expected = python_results(programs);
  ASSERT_EQ(compiled.size(), std::size(rows));
  ASSERT_EQ(expected.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (!compiled[i].artifact) {
      ADD_FAILURE() << rows[i].name << ": " << compiled[i].error;
      continue;
    }
    EXPECT_EQ(engine_result(*compiled[i].artifact, rows[i].args, compiled[i].effects), expected[i])
        << rows[i].name;
  }
}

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
    ASSERT_TRUE(compiled[k].artifact) << compiled[k].error;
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
          << fmt::format("{:a} {} {:a}", operands[i].x, op, operands[i].y) << ": engine " << show(got[i])
          << ", python3 " << expected[i];
    }
  }
}

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(NRX_PYTHON_TESTDATA) + "/" + std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everyday programs of the kind newcomers write first, each run on a few
// arguments and compared with what Python gives.
TEST_F(PythonCompilerTest, EverydayProgramsGiveWhatPythonGives) {
  const struct {
    std::string file;
    json args;
  } rows[] = {
      {"escalation.py", json::array({json{{"priority", "high"}, {"checks", {"open", "closed"}}}})},
      {"escalation.py", json::array({json{{"priority", "urgent"}, {"checks", {"open", "open", "open"}}}})},
      {"escalation.py", json::array({json{{"priority", "someday"}, {"checks", json::array()}}})},
      {"reconcile.py", json::array({json::array({{"cap", 4}, {"pad", 130}})})},
      {"reconcile.py", json::array({json::array({{"ink", 1}, {"pen", 13}})})},
  };
  std::vector<std::string> sources;
  std::vector<std::pair<std::string, json>> programs;
  for (const auto& row : rows) {
    sources.push_back(fixture(row.file));
    programs.emplace_back(sources.back(), row.args);
  }
  const auto compiled = compile_all(sources);
  const auto expected = python_results(programs);
  ASSERT_EQ(compiled.size(), std::size(rows));
  ASSERT_EQ(expected.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (!compiled[i].artifact) {
      ADD_FAILURE() << rows[i].file << ": " << compiled[i].error;
      continue;
    }
    EXPECT_EQ(engine_result(*compiled[i].artifact, rows[i].args), expected[i])
        << rows[i].file << " " << rows[i].args.dump();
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
    EXPECT_THAT(compiled[i].error, ::testing::MatchesRegex("src/p\\.py:[0-9]+:[0-9]+: the compiler cannot see "
                                                           "whether `v` is text or a number.*"))
        << refused[i - groups];
  }
  for (std::size_t i = 0; i < groups; ++i) ASSERT_TRUE(compiled[i].artifact) << compiled[i].error;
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
    const std::string ran = run_on(host, *compiled[at / kinds.size() / kGroup].artifact, batch[at][1], id);
    const std::string pair = operation + " of " + kind.dump() + ": engine " + ran + ", python3 " + python.dump();
    if (ran.starts_with("completed ")) {
      EXPECT_TRUE(python.contains("value") && json::parse(ran.substr(10), nullptr, false) == python["value"]) << pair;
    } else if (ran.starts_with("failed: ")) {
      const std::string error = ran.substr(8);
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
  std::vector<std::pair<std::string, json>> programs;
  for (const auto& row : rows) {
    sources.push_back(row.source);
    programs.emplace_back(row.source, row.args);
  }
  const auto compiled = compile_all(sources);
  const auto expected = python_results(programs);
  ASSERT_EQ(compiled.size(), std::size(rows));
  ASSERT_EQ(expected.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (!compiled[i].artifact) {
      ADD_FAILURE() << rows[i].name << ": " << compiled[i].error;
      continue;
    }
    // A checkpoint per yield: durability is not what is tested here.
    const std::string ran = run(*compiled[i].artifact, rows[i].args, canned({{"record", nullptr}}), Sync::off);
    ASSERT_TRUE(ran.starts_with("completed ")) << rows[i].name << ": " << ran;
    EXPECT_EQ(json::parse(ran.substr(10), nullptr, false), expected[i]) << rows[i].name;
  }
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
  ASSERT_TRUE(compiled[0].artifact) << compiled[0].error;
  EXPECT_LT(compiled[0].artifact->size(), 100'000u);
  EXPECT_EQ(run(*compiled[0].artifact, json::array(), [](SqliteHost&) {}),
            "completed " + std::to_string(kLevels + 1));
}

TEST_F(PythonCompilerTest, RefusesOutsideTheSubset) {
  const struct {
    std::string name;
    std::string source;
    Matcher<std::string> expected;  // what `norvane` shows: "file:line:column: message"
  } rows[] = {
      {"a syntax error", "def f(:\n", HasSubstr("src/p.py:1:7: invalid syntax")},
      {"no entry", "def f():\n    return 1\n",
       "src/p.py:1:1: no entry function: mark one `async def` with `@program` (imported with "
       "`from norvane import program`)"},
      {"two entries", program("return 1") + "@program\nasync def other():\n    return 2\n",
       "src/p.py:7:1: only one function may be marked `@program`"},
      {"an async helper", program("return 1") + "async def helper():\n    return 2\n",
       "src/p.py:6:1: only the entry function, marked `@program`, may be `async`; helpers are "
       "plain `def` functions"},
      {"another module", "import json\n" + program("return 1"),
       "src/p.py:1:8: programs may import only from `norvane`"},
      {"an unknown norvane name", "from norvane import effect, schedule\n",
       "src/p.py:1:1: no entry function: mark one `async def` with `@program` (imported with "
       "`from norvane import program`)\nsrc/p.py:1:29: `schedule` cannot be imported from "
       "`norvane` here; programs use effect, gather, invoke, program, race, sleep, sleep_until, "
       "wait_for_event"},
      {"a statement at the top level", program("return 1", "print('hi')\n"),
       "src/p.py:2:1: only imports, functions and constants may stand at the top level of a "
       "program"},
      {"an undefined name", program("return shout('x')"),
       "src/p.py:5:12: `shout` is not defined (programs see their own names, the names they "
       "import, and of Python's built-ins abs, all, any, enumerate, int, len, list, max, min, range, "
       "round, sorted, str, sum, zip and the exceptions)"},
      {"a built-in with a hint", program("return float(1)"),
       "src/p.py:5:12: `float` is not available in programs: numbers are doubles already: use the "
       "number itself (`int(x)` cuts off its fraction); text does not become a number here, " +
           kNoTextWork},
      {"`int` of text", program("return int('1')"),
       "src/p.py:5:12: `int` takes a number here: text does not become a number, " + kNoTextWork},
      {"`str` of a float", program("return str(2.5)"),
       "src/p.py:5:16: a float becomes text only with a fixed number of decimals here, "
       "`f\"{x:.2f}\"`: `str(x)` and `{x}` would need its shortest digits, which the engine "
       "cannot write"},
      {"text of floats the compiler sees", program("x = 7 / 2\ny = 1\ny += 0.5\n"
                                                   "return [f'{x}', str(round(y, 1)), f'{y * 2}']"),
       ::testing::AllOf(::testing::StartsWith("src/p.py:8:16: a float becomes text only with a "
                                              "fixed number of decimals here"),
                        HasSubstr("\nsrc/p.py:8:25: a float"), HasSubstr("\nsrc/p.py:8:42: a float"))},
      {"`==` that may meet instances of two classes",
       "from dataclasses import dataclass\n" +
           program("return A(1) == other(0)",
                   "@dataclass\nclass A:\n    x: int\n    tags: list\n"
                   "def other(x):\n    return x\n"
                   "def same(a, b):\n    return a.x == b.x and a.tags == b.tags\n"),
       "src/p.py:10:27: `==` may compare a dataclass instance here with a value of another class: "
       "the engine's values carry no classes, so an instance would equal a dict, or an instance of "
       "another class, with the same members; compare fields the compiler sees are numbers or text "
       "(`a.sku == b.sku`, fields annotated `int`, `float`, `str` or `bool`)\n"
       "src/p.py:14:12: `==` may compare a dataclass instance here with a value of another class: "
       "the engine's values carry no classes, so an instance would equal a dict, or an instance of "
       "another class, with the same members; compare fields the compiler sees are numbers or text "
       "(`a.sku == b.sku`, fields annotated `int`, `float`, `str` or `bool`)"},
      {"formats other than of numbers",
       program("n = 1\nx = 2.5\nname = 'a'\nd = order['n']\n"
               "return [f'{x:e}', f'{n:#x}', f'{x:.{n}f}', f'{name:>5}', f'{x:d}', f'{n:.2d}', "
               "f'{x:>8}', f'{d:,}', f'{n:08,}', f'{name!s:>4}', f'{x:.2}']",
               "order = {'n': 1}\n"),
       "src/p.py:10:16: " + kFormats + "\nsrc/p.py:10:26: " + kFormats + "\nsrc/p.py:10:37: " + kFormats +
           "\nsrc/p.py:10:51: a format spec here formats a number: text cannot be padded here (the engine "
           "cannot count a string's characters), " + kNoTextWork + "\n"
           "src/p.py:10:65: this is a float: an integer format takes an int; give it decimals, `{x:.0f}`\n"
           "src/p.py:10:75: an integer takes no precision: `{n:d}`, or `{n:.2f}` for decimals\n"
           "src/p.py:10:87: this is a float: an integer format takes an int; give it decimals, `{x:>8.0f}`\n"
           "src/p.py:10:98: the compiler cannot see whether `d` is text or a number: text cannot be padded "
           "here (the engine cannot count a string's characters), so pad text before it is sent as input; for a "
           "number give the type, `{d:,d}` for an int or `{d:,.2f}`\n"
           "src/p.py:10:108: zero padding with a thousands separator is not supported: Python groups the "
           "zeros too; pad with spaces, `{x:>12,.2f}`\n"
           "src/p.py:10:120: a format spec here formats a number, not the text `!s` makes of it\n"
           "src/p.py:10:136: an integer takes no precision: `{x:d}`, or `{x:.2f}` for decimals"},
      {"`math` beyond floor, ceil and trunc", "import math\n" + program("return math.sqrt(2)"),
       "src/p.py:6:12: `math.sqrt` is not available: programs have `math.ceil`, `math.floor`, "
       "`math.trunc`"},
      {"regular expressions", "import re\n" + program("return 1"),
       "src/p.py:1:8: programs may import only from `norvane`: regular expressions are not "
       "available: the engine's only text operations are `+` and `==`, " + kNoTextWork},
      {"dates", "from datetime import datetime\n" + program("return 1"),
       "src/p.py:1:1: programs may import only from `norvane`: a program reads no clock, so that "
       "a replay gives the same result: take the time from the program's arguments or an event's "
       "payload (`await wait_for_event(...)`)"},
      {"clocks", "import time\n" + program("return 1"),
       "src/p.py:1:8: programs may import only from `norvane`: a program reads no clock, so that "
       "a replay gives the same result: take the time from the program's arguments or an event's "
       "payload, and wait with `await sleep(...)`"},
      {"randomness", "import random\n" + program("return 1"),
       "src/p.py:1:8: programs may import only from `norvane`: a program must give the same "
       "result when it is replayed: take random numbers from the program's arguments or an event's "
       "payload"},
      {"`print`", program("print('x')"),
       "src/p.py:5:5: `print` is not available in programs: a program has nowhere to print; "
       "return the value, or pass it to an effect as its input"},
      {"a string method", program("return 'a'.upper()"),
       "src/p.py:5:12: `.upper()` is not supported: strings have no methods here: only `+` joins "
       "them and `==` compares them, " + kNoTextWork},
      {"`.get` by a run-time key", program("d = {}\nk = 'k'\nreturn d.get(k, 0)"),
       "src/p.py:7:12: `.get()` is not supported: the engine reads a member by a constant name "
       "only: write `d.get(\"key\")` or `d.get(\"key\", default)`; a key computed at run time "
       "reads a module constant dict whose keys the compiler knows (`PRICES.get(sku, 0)`), or "
       "compare it with each name (`if kind == \"a\": ... elif kind == \"b\": ...`)"},
      {"a dict whose keys are not known, by a run-time key",
       program("d = {'a': 1}\nk = 'a'\nx = order['rates'][k]\ny = d[k]\nz = k in d\n"
               "SHARED[k] = 2\nreturn RATES[k]",
               "RATES = {'a': 1}\nSHARED = {'a': 1}\n"
               "def change(rates):\n    rates['b'] = 2\n"
               "def bump(kind):\n    change(RATES)\n    return RATES[kind]\n"),
       ::testing::AllOf(
           ::testing::StartsWith(
               "src/p.py:8:12: the engine reads and sets a member by a constant name only "
               "(`d[\"key\"]`): a key computed at run time reads a module constant dict whose keys "
               "the compiler knows (`PRICES[sku]`, `PRICES.get(sku, 0)`, `sku in PRICES`); else "
               "compare it with each name (`if kind == \"a\": ... elif kind == \"b\": ...`)\n"),
           HasSubstr("\nsrc/p.py:14:9: the engine reads"), HasSubstr("\nsrc/p.py:15:9: the engine reads"),
           HasSubstr("\nsrc/p.py:16:9: the engine reads"), HasSubstr("\nsrc/p.py:17:5: the engine reads"),
           ::testing::EndsWith("\nsrc/p.py:18:12: the engine reads and sets a member by a constant "
                               "name only (`d[\"key\"]`): a key computed at run time reads a module "
                               "constant dict whose keys the compiler knows (`PRICES[sku]`, "
                               "`PRICES.get(sku, 0)`, `sku in PRICES`); else compare it with each "
                               "name (`if kind == \"a\": ... elif kind == \"b\": ...`)"))},
      {"`.items()` of a dict whose keys are not known", program("d = {'a': 1}\nreturn d.items()"),
       "src/p.py:6:12: `.items()` is not supported: the engine cannot list a dict's keys: "
       "`.items()` works on a dict whose keys the compiler knows (a module constant or a dict "
       "literal); else keep the keys in a list of their own"},
      {"`append` inside an expression", program("xs = []\nreturn xs.append(1)"),
       "src/p.py:6:12: `.append()` is not supported: `append` gives nothing back: call "
       "`items.append(x)` as a statement of its own"},
      {"a method without a hint of its own", program("xs = []\nreturn xs.frobnicate()"),
       "src/p.py:6:12: method calls are not supported: `.frobnicate()` is not one programs have here "
       "(lists have `append`, `extend`, `pop` and `sort`, dicts `get`, `keys`, `values` and `items`, "
       "dataclasses their own methods)"},
      {"`.call()` of a dict", program("d = {}\nreturn d.call()"),
       "src/p.py:6:12: method calls are not supported: `.call()` is not one programs have here "
       "(lists have `append`, `extend`, `pop` and `sort`, dicts `get`, `keys`, `values` and `items`, "
       "dataclasses their own methods)"},
      {"a module constant computed by a call", program("return ITEMS", "ITEMS = [len([])]\n"),
       "src/p.py:2:10: a module constant holds a plain value: numbers, strings, booleans, None, "
       "lists and dicts of them, arithmetic and earlier constants; compute anything else in a "
       "function"},
      {"a function assigning a module constant",
       program("return 1", "LIMIT = 3\ndef f():\n    LIMIT = 4\n    return LIMIT\n"),
       "src/p.py:4:5: `LIMIT` is a module constant: functions read it but cannot assign it; give "
       "the changing value a name of its own"},
      {"an attribute", program("d = {}\nreturn d.x"),
       "src/p.py:6:12: attributes are not supported: read a member with `value[\"name\"]`"},
      {"effect through the module", "import norvane\n" + program("return await norvane.effect('k', lambda: 1)"),
       "src/p.py:6:18: call `effect` by the name it is imported under: `from norvane import "
       "effect`"},
      {"a dict comprehension", program("return {k: 1 for k in ['a']}"),
       "src/p.py:5:12: dict comprehensions are not supported: the engine sets members by "
       "constant names only; build the dict with its keys written out"},
      {"a generator expression kept as a value", program("g = (x for x in [1])"),
       "src/p.py:5:9: a generator expression is supported as the argument of `sum`, `min`, "
       "`max`, `any`, `all`, `sorted` and `list`; elsewhere write a list comprehension: "
       "`[... for x in xs]`"},
      {"sorting strings", program("return sorted(['b', 'a'])"),
       "src/p.py:5:20: a sort compares numbers only: `<` and `>` do not compare strings here; "
       "sort by a number (`key=lambda x: x[\"price\"]`); strings cannot be ordered here, " + kNoTextWork},
      {"min of strings", program("return min('b', 'a')"),
       "src/p.py:5:16: `min` compares numbers only: strings cannot be ordered here, " + kNoTextWork},
      {"an effect in a loop with a changing input",
       program("for x in [1, 2]:\n    await effect('charge', lambda: 1, {'n': x})"),
       "src/p.py:6:9: `charge` is called in a loop with an input that changes on each pass; an "
       "effect runs once per execution with one input: call it once with the whole list and "
       "loop over its result"},
      {"a sort direction that is not a constant", program("d = True\nreturn sorted([1], reverse=d)"),
       "src/p.py:6:32: `reverse=` takes `True` or `False`"},
      {"a case that captures", program("match 1:\n    case [x]:\n        pass"),
       "src/p.py:6:14: a `case` matches literal values only (`case 1 | 2:`, `case \"a\":`, "
       "`case None:`, `case _:`); test anything else with `if`/`elif`"},
      {"`in` on a string", program("return 'a' in 'abc'"),
       "src/p.py:5:12: `in` tests a list's items or a dict's keys; strings have no such "
       "operation here, " + kNoTextWork},
      {"a bit operator", program("return 1 | 2"), "src/p.py:5:12: the operator `|` is not supported"},
      {"ordering tuples or lists the compiler sees",
       program("a = [1, 2]\nx = (1, 2) < (1, 3)\nreturn a >= PAIR", "PAIR = (1, 2)\n"),
       ::testing::AllOf(::testing::StartsWith("src/p.py:7:9: `<` and `>` compare numbers only here, not "
                                              "lists or tuples: compare the items with a chain of "
                                              "comparisons (`a[0] < b[0] or (a[0] == b[0] and a[1] < b[1])`)"),
                        HasSubstr("\nsrc/p.py:8:12: `<` and `>`"))},
      {"a slice", program("return [1, 2][1:]"), "src/p.py:5:19: slices are not supported"},
      {"unpacking other than into as many targets",
       program("a, b = [1, 2, 3]\n(c, d), e = [[1, 2], 3]\nf, *g = [1, 2]\nreturn [a][0, 1]",
               "H, I = [1, 2, 3]\nJ, K = L = 1, 2\n"),
       "src/p.py:2:1: the top level unpacks a tuple of as many values into names: `A, B = 8, 18`\n"
       "src/p.py:3:1: assign one name at a time\n"
       "src/p.py:7:12: 3 values cannot be unpacked into 2 targets\n"
       "src/p.py:8:5: unpack into names, items or members, one each: `a, b = pair`\n"
       "src/p.py:9:8: unpack into names, items or members, one each: `a, b = pair`\n"
       "src/p.py:10:16: an index or a key is one value: a tuple is a list here, not a key"},
      {"a keyword argument", program("return f(x=1)", "def f(x):\n    return x\n"),
       "src/p.py:7:14: `f` takes positional arguments only"},
      {"too many arguments", program("return f(1, 2, 3)", "def f(x, y=1):\n    return x\n"),
       "src/p.py:7:12: `f` takes 1 to 2 arguments, 3 given"},
      {"`*args`", program("return 1", "def f(*xs):\n    return xs\n"),
       "src/p.py:2:1: only positional parameters are supported (no `*args`, keyword-only "
       "parameters or `**kwargs`)"},
      {"a default that is not a constant", program("return 1", "def f(x=[]):\n    return x\n"),
       "src/p.py:2:9: a parameter's default must be a constant (a number, string, boolean or "
       "None)"},
      {"an integer a double cannot hold", program("return 9007199254740993"),
       "src/p.py:5:12: this integer cannot be held exactly: numbers are doubles, exact up to "
       "2**53"},
      {"an effect key that is not a constant", program("k = 'a'\nreturn await effect(k, lambda: 1)"),
       "src/p.py:6:25: the key of an effect must be a string constant"},
      {"an effect not awaited", program("x = effect('k', lambda: 1)"),
       "src/p.py:5:9: `effect` must be awaited: `await effect(...)`"},
      {"a durable operation in a helper", program("return 1", "def f():\n    return sleep(1)\n"),
       "src/p.py:3:12: `sleep` is a durable operation: it may only run in the entry function"},
      {"a durable operation in a closure",
       program("f = lambda: effect('k', lambda: 1)\nreturn 1"),
       "src/p.py:5:17: `effect` is a durable operation: it may only run in the entry function"},
      {"awaiting something else", program("return await helper()", "def helper():\n    return 1\n"),
       "src/p.py:7:12: only the durable operations imported from `norvane` can be awaited"},
      {"an awaited operation inside a group",
       program("return await gather(await sleep(1))"),
       "src/p.py:5:25: a group takes calls of `effect`, `wait_for_event`, `sleep`, `sleep_until` "
       "and `invoke`, not awaited"},
      {"two handlers",
       program("try:\n    x = 1\nexcept Exception:\n    x = 2\nexcept BaseException:\n    x = 3"),
       "src/p.py:9:5: one `except` per `try`: the engine's exceptions are their messages, with no "
       "class to tell apart; catch them all with one, `except Exception as e:`"},
      {"catching by class what a try may raise otherwise",
       program("try:\n    x = await effect('k', lambda: 1)\nexcept ValueError:\n    x = 2\n"
               "try:\n    x = share(x)\nexcept (ShareError, ValueError) as e:\n    x = str(e)\n"
               "try:\n    x = [1][x]\nexcept LookupError:\n    raise ShareError()",
               "class ShareError(Exception):\n    pass\n"
               "def share(total):\n    if total == 0:\n        raise ShareError('nothing to share')\n"
               "    return 100 / total\n"),
       "src/p.py:13:12: `except ValueError` is compiled only where all its `try` may raise is a "
       "`ValueError`: the engine's exceptions are their messages, with no class to tell apart, so "
       "it would also catch a failed effect from line 12; catch everything with `except Exception "
       "as e:`, or move that out of the `try`\n"
       "src/p.py:22:15: raise `ShareError` with one message, `raise ShareError(\"...\")`: an "
       "exception is its message here"},
      {"exception classes beyond `pass`, named in except, read as objects",
       program("try:\n    pass\nexcept helper:\n    pass\n"
               "try:\n    raise ValueError('v')\nexcept ValueError as e:\n    return e.args",
               "class Bad(Exception):\n    code = 3\n"
               "def helper():\n    return 1\n"),
       "src/p.py:3:5: an exception class holds only `pass` or a docstring: an exception is its "
       "message here, `raise XError(\"...\")`\n"
       "src/p.py:11:12: `except` names exception classes: Python's, or one the program defines "
       "(`class XError(Exception): pass`)\n"
       "src/p.py:16:16: an exception is its message here: write `str(e)`"},
      {"else on a loop", program("for x in [1]:\n    pass\nelse:\n    pass"),
       "src/p.py:5:5: `else` on a loop is not supported"},
      {"a bare raise outside except", program("raise"),
       "src/p.py:5:5: a bare `raise` may only stand in an `except` block"},
      {"a chained comparison reading a call twice",
       program("return 1 < f() < 3", "def f():\n    return 2\n"),
       "src/p.py:7:16: in a chained comparison the middle operands must be names, constants or "
       "their members: assign this one to a name first"},
      {"`global`", program("global x\nx = 1"), "src/p.py:5:5: `global` declarations are not supported"},
      {"a class that is not a dataclass", program("return 1", "class A:\n    pass\n"),
       "src/p.py:2:1: only `@dataclass` classes are supported (imported with `from dataclasses "
       "import dataclass`): their instances are dicts"},
      {"a class with inheritance",
       "from dataclasses import dataclass\n" + program("return 1", "@dataclass\nclass A(B):\n    x: int\n"),
       "src/p.py:4:1: classes with inheritance are not supported: the engine's values carry no "
       "classes; write a `@dataclass` of its own fields, or functions over dicts"},
      {"a method two dataclasses define",
       "from dataclasses import dataclass\n" +
           program("return A(1).size()",
                   "@dataclass\nclass A:\n    x: int\n    def size(self):\n        return 1\n"
                   "@dataclass\nclass B:\n    y: int\n    def size(self):\n        return 2\n"),
       "src/p.py:16:12: `.size()` is defined by several classes (A, B): values carry no classes "
       "here, so the call cannot tell them apart; give the methods different names"},
      {"a dataclass field left out", "from dataclasses import dataclass\n" +
           program("return A()", "@dataclass\nclass A:\n    x: int\n"),
       "src/p.py:9:12: the field `x` is not given a value"},
      {"`with`", program("with x:\n    pass"), "src/p.py:5:5: `with` statements are not supported"},
      {"`nonlocal` with nothing to bind", program("return 1", "def f():\n    nonlocal y\n"),
       "src/p.py:2:1: no enclosing function binds the nonlocal `y`"},
      {"`range` as a value", program("return range(3)"),
       "src/p.py:5:12: `range` can only be looped over: `for i in range(...)`"},
      {"a dict key that is not a string", program("return {1: 2}"),
       "src/p.py:5:13: dict keys must be string constants"},
      {"columns count characters", program("s = 'é€'; return s.x"),
       "src/p.py:5:22: attributes are not supported: read a member with `value[\"name\"]`"},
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
      {"a callback that raises", program("x = await effect('boom', lambda: 1 / 0)\nreturn x"),
       "src/p.py:5:30: effect `boom`: its callback raised ZeroDivisionError: division by zero"},
      {"a callback with a parameter", program("return await effect('k', lambda order: order)"),
       "src/p.py:5:30: effect `k`: its callback takes no parameters: it is evaluated once, when "
       "the program is compiled, with no input; write `lambda: value`"},
      {"a callback that is not a lambda",
       program("return await effect('k', helper)", "def helper():\n    return 1\n"),
       "src/p.py:7:30: effect `k`: its callback must be a lambda without parameters, "
       "`lambda: value`"},
      {"a callback reading a program name",
       program("return await effect('k', lambda: LIMIT)", "LIMIT = 3\n"),
       "src/p.py:6:30: effect `k`: its callback raised NameError: name 'LIMIT' is not defined; a "
       "callback sees neither the program's names nor Python's built-ins"},
      {"a callback past the time bound", program("return await effect('k', lambda: 10**10**10)"),
       "src/p.py:5:30: effect `k`: its callback did not finish within 2 seconds; it is evaluated "
       "at every compile, so it must give its value at once"},
      {"a callback past the memory bound",
       program("return await effect('k', lambda: 'x' * 2**30)"),
       "src/p.py:5:30: effect `k`: its callback needs more than 256 MiB of memory"},
      {"a callback whose value is not JSON", program("return await effect('k', lambda: {1, 2})"),
       "src/p.py:5:30: effect `k`: its value cannot be written as JSON (Object of type set is not "
       "JSON serializable)"},
      {"every refusal of a file at once, in the order of their places",
       program("x = float(1)\nreturn await effect('k', lambda: 1 / 0)", "ITEMS = [f()]\n"),
       "src/p.py:2:10: a module constant holds a plain value: numbers, strings, booleans, None, "
       "lists and dicts of them, arithmetic and earlier constants; compute anything else in a "
       "function\n"
       "src/p.py:6:9: `float` is not available in programs: numbers are doubles already: use the number "
       "itself (`int(x)` cuts off its fraction); text does not become a number here, " + kNoTextWork + "\n"
       "src/p.py:7:30: effect `k`: its callback raised ZeroDivisionError: division by zero"},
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
    EXPECT_THAT(compiled[i].error, rows[i].expected) << rows[i].name;
  }
}

// Each refusal that proposes what to write instead: the program rewritten
// as it says compiles under the same compiler.
TEST_F(PythonCompilerTest, EveryProposedRewriteCompiles) {
  const std::string head = "from dataclasses import dataclass\nfrom norvane import effect, program\n";
  const auto entry = [&](std::string_view body, std::string_view top = "") {
    return head + std::string(top) + "@program\nasync def main(a, xs):\n" + std::string(body);
  };
  const std::string card = "@dataclass\nclass Sale:\n    card: str\n";
  const std::string prices = "PRICES = {'pen': 2, 'ink': 5}\n";
  const struct {
    std::string name;
    std::string refused;
    std::string proposal;  // what the refusal says to write
    std::string rewrite;   // the program with it written
  } rows[] = {
      {"text of a member read from the input", entry("    return str(a['n'])\n"), "`n: str = a['n']`",
       entry("    n: str = a['n']\n    return str(n)\n")},
      {"an f-string of a member read from the input", entry("    return f\"at {a['hour']}:00\"\n"),
       "(or `int`), and write `hour`", entry("    hour: int = a['hour']\n    return f\"at {hour}:00\"\n")},
      {"text of a name bound to an unseen value", entry("    n = a['n']\n    return f'{n}'\n"),
       "(`n: str = ...`, or `int`)", entry("    n: int = a['n']\n    return f'{n}'\n")},
      {"text of an unannotated dataclass field",
       entry("    s = Sale(a['card'])\n    return f'{s.card}!'\n", "@dataclass\nclass Sale:\n    card: object\n"),
       "`card: str`", entry("    s = Sale(a['card'])\n    return f'{s.card}!'\n", card)},
      {"a float written without decimals", entry("    price: float = a['price']\n    return f'{price}'\n"),
       "`f\"{x:.2f}\"`", entry("    price: float = a['price']\n    return f'{price:.2f}'\n")},
      {"a width without a type of an unseen value", entry("    d = a['d']\n    return f'{d:,}'\n"), "`{d:,d}`",
       entry("    d = a['d']\n    return f'{d:,d}'\n")},
      {"a width without a type of a float",
       entry("    x = a['n'] / 2\n    return f'{x:>4}'\n"),
       "`{x:>4.0f}`", entry("    x = a['n'] / 2\n    return f'{x:>4.0f}'\n")},
      {"a precision on an int format", entry("    n = 3\n    return f'{n:.2d}'\n"), "`{n:.2f}`",
       entry("    n = 3\n    return f'{n:.2f}'\n")},
      {"a dataclass compared where the compiler cannot see the class",
       entry("    return same(Sale('x'), Sale('y'))\n", card + "def same(p, q):\n    return p == q\n"),
       "`a.sku == b.sku`",
       entry("    return same(Sale('x'), Sale('y'))\n", card + "def same(p, q):\n    return p.card == q.card\n")},
      {"an `except` naming a class around an effect",
       entry("    try:\n        x = await effect('k', lambda: 1)\n    except ValueError:\n        x = 0\n"
             "    return x\n"),
       "`except Exception as e:`",
       entry("    try:\n        x = await effect('k', lambda: 1)\n    except Exception as e:\n"
             "        x = 0\n    return x\n")},
      {"`.get` by a run-time key of a dict the compiler cannot see", entry("    return a.get(a['sku'])\n", prices),
       "`PRICES.get(sku, 0)`", entry("    sku = a['sku']\n    return PRICES.get(sku, 0)\n", prices)},
      {"`float`", entry("    return float(a['n'])\n"), "`int(x)`", entry("    return int(a['n'])\n")},
      {"`map`", entry("    return list(map(lambda x: x * 2, xs))\n"), "`[f(x) for x in xs]`",
       entry("    f = lambda x: x * 2\n    return [f(x) for x in xs]\n")},
      {"`reversed`", entry("    return list(reversed(xs))\n"), "`for i in range(len(xs) - 1, -1, -1)`",
       entry("    out = []\n    for i in range(len(xs) - 1, -1, -1):\n        out.append(xs[i])\n    return out\n")},
      {"`append` as a value", entry("    ys = []\n    return ys.append(1)\n"), "`items.append(x)` as a statement",
       entry("    ys = []\n    ys.append(1)\n    return ys\n")},
  };
  std::vector<std::string> sources;
  for (const auto& row : rows) {
    sources.push_back(row.refused);
    sources.push_back(row.rewrite);
  }
  const auto compiled = compile_all(sources);
  ASSERT_EQ(compiled.size(), 2 * std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_FALSE(compiled[2 * i].artifact.has_value()) << rows[i].name;
    EXPECT_THAT(compiled[2 * i].error, HasSubstr(rows[i].proposal)) << rows[i].name;
    EXPECT_TRUE(compiled[2 * i + 1].artifact.has_value()) << rows[i].name << ": " << compiled[2 * i + 1].error;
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
      return to_value(**value);
    });
  };
  EXPECT_EQ(run(found.artifact_json, json::array(), answer),
            "completed {\"from\":\"ok\",\"greeting\":\"hello\"}");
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
