// The TypeScript compiler end to end. The programs of tests/ are compiled by
// helper.mjs and the back end in one compiler process, run in-process on a
// temporary SQLite host with their effects run live in that same process,
// and compared with what their headers say or with what node gives
// (compilers/testing/runner.hpp). Here: the programs that loops build
// (operands of every kind, powers, long loops, programs past the compiler's
// bounds).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "adapters/typescript/adapter.hpp"
#include "base/test_sizes.hpp"
#include "compilers/testing/runner.hpp"
#include "engine/host-sqlite/test_run.hpp"
#include "engine/host-sqlite/test_support.hpp"
#include "system/files.hpp"
#include "system/process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nrx_base::test::sized;
using nrx_compiler_testing::answer;
using nrx_compiler_testing::Compiled;
using nrx_compiler_testing::describe;
using nrx_compiler_testing::HostSetup;
using nrx_compiler_testing::Language;
using nrx_compiler_testing::Outcome;
using nrx_compiler_testing::ReferenceRun;
using nrx_compiler_testing::Source;
using nrx_host_sqlite::HostError;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::test::Sync;
using nrx_state::value::Value;

constexpr std::string_view kFile = "src/main.ts";
constexpr std::string_view kExecution = "exec-1";
constexpr std::string_view kImports =
    "import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';\n";
// The title of a refusal; any other error is no answer of the compiler's.
constexpr std::string_view kRefused = "Compilation failed";

fs::path helper_script() {
  const char* script = std::getenv("NORVANE_NODE_HELPER");
  return script != nullptr ? fs::path(script) : fs::path();
}

// The compiler process every test of this process shares, started by the
// first compile and stopped when the tests end.
norvane_adapters::TypeScriptAdapter& compiler() {
  static norvane_adapters::TypeScriptAdapter adapter(helper_script());
  return adapter;
}

class CompilerProcess : public ::testing::Environment {
 public:
  void TearDown() override { compiler().shutdown(); }
};

[[maybe_unused]] const auto* const kCompilerProcess = ::testing::AddGlobalTestEnvironment(new CompilerProcess);

// Effects whose callbacks run in the compiler process, as `norvane` runs them
// locally: each key answers what its callback gives for the input.
HostSetup live_effects(std::vector<norvane_adapters::model::Effect> effects) {
  return [effects = std::move(effects)](SqliteHost& host) {
    host.set_effect_provider([effects](std::string_view key, const Value& input,
                                       const nrx_host_sqlite::EffectCaller&) -> std::expected<Value, HostError> {
      for (const auto& effect : effects) {
        if (effect.key != key) continue;
        auto value = compiler().run_effect(effect, key, nrx_compiler_testing::to_json(input));
        if (!value) return std::unexpected(HostError{value.error().details().back().value});
        if (!*value) return std::unexpected(HostError{"no local handler"});
        return nrx_compiler_testing::to_value(**value);
      }
      return std::unexpected(HostError{"no effect " + std::string(key)});
    });
  };
}

// Each source compiled in turn by the one compiler process, as program `main`.
std::vector<Compiled> compile_sources(const std::vector<Source>& sources) {
  const fs::path root = "/project";
  std::vector<Compiled> out;
  for (const auto& source : sources) {
    auto compiled = compiler().compile({root, source.file, source.text, "main", root / source.file});
    if (compiled) {
      out.push_back({std::move(compiled->artifact_json), "", live_effects(std::move(compiled->effects))});
      continue;
    }
    const auto& error = compiled.error();
    std::string refusal = error.message().value_or("");
    if (error.title() != kRefused) refusal = error.title() + ": " + refusal;
    out.push_back({std::nullopt, std::move(refusal), {}});
  }
  return out;
}

// Runs every [source, args] pair as a program under node in one process: a
// JSON line each, {"value": result} or {"error": message}. Durable
// operations are stand-ins: an effect runs its callback on its input. The
// types are taken out by the helper's own callback text, the module's body
// read as one function's.
constexpr std::string_view kNodeRuns = R"(
const rows = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const path = require('path');
const helper = path.dirname(process.env.NORVANE_NODE_HELPER);
const { parse } = require(path.join(helper, 'node_modules/@babel/parser'));
const effect = async (key, callback, input) => callback(input === undefined ? {} : input);
const sleep = async () => undefined;
const plain = (key, v) => typeof v !== 'number' || Number.isFinite(v) ? v
  : Number.isNaN(v) ? 'NaN' : v > 0 ? 'Infinity' : '-Infinity';
(async () => {
  const { analyzeCallback } = await import(require('url').pathToFileURL(path.join(helper, 'lib/callback.mjs')));
  for (const [source, args] of rows) {
    const text = source.replace(/^import .*$/mg, '')
      .replace(/export default async function \w*/, 'async function main').replace(/^export /mg, '');
    const module = `function module() {\n${text}\nreturn main;\n}`;
    const js = analyzeCallback(parse(module, { plugins: ['typescript'] }).program.body[0], module).source;
    let line;
    try {
      const main = new Function('effect', 'sleep', js + '\nreturn module();')(effect, sleep);
      const value = await main(...args);
      line = { value: value === undefined ? '<undefined>' : value };
    } catch (error) {
      line = { error: error instanceof Error ? error.message : String(error) };
    }
    console.log(JSON.stringify(line, plain));
  }
})();
)";

std::vector<json> node_results(const std::vector<ReferenceRun>& runs) {
  json rows = json::array();
  for (const auto& run : runs) rows.push_back({run.source, run.args});
  const std::vector<std::string> args = {"-e", std::string(kNodeRuns)};
  const auto output = norvane_system::paths::command_output("node", args, rows.dump());
  std::vector<json> out;
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "node failed: " << (output ? output->standard_error : "");
    return out;
  }
  std::istringstream lines(output->standard_output);
  for (std::string line; std::getline(lines, line);) {
    const json answer = json::parse(line, nullptr, false);
    out.push_back(answer.is_discarded() ? json{{"unreadable", line}} : answer);
  }
  return out;
}

const Language& typescript() {
  static const Language language{NRX_TS_TESTS,    {".ts", ".js", ".mjs", ".mts"}, "//", std::string(kFile),
                                 compile_sources, node_results,                   std::string(kExecution)};
  return language;
}

// The programs of tests/, each a test of its own.
class TypeScriptFile : public nrx_compiler_testing::FileTest<typescript> {};

TEST_P(TypeScriptFile, GivesWhatItsHeaderSays) { check(); }

INSTANTIATE_TEST_SUITE_P(Tests, TypeScriptFile, nrx_compiler_testing::files(typescript()),
                         nrx_compiler_testing::test_name);

// Each source compiled as src/main.ts.
std::vector<Compiled> compile_all(const std::vector<std::string>& sources) {
  std::vector<Source> named;
  for (const auto& source : sources) named.push_back({std::string(kFile), source});
  return compile_sources(named);
}

Compiled compile_one(const std::string& source) { return compile_all({source}).at(0); }

// Every operation of the subset on a value the compiler cannot see (an
// input's member, an effect's result, an event's payload), fed each JSON
// kind: the run gives what node gives, or fails at the operation's place.
// Where node throws, the run must fail too.
TEST(TypeScriptCompiler, UnseenValuesLikeNode) {
  // `v` is the unseen value; a row without `return` is an expression.
  const std::vector<std::string> operations = {
      "v + 1", "'x' + v", "`${v}`", "String(v)", "v * 2", "v - 1", "-v", "v % 2", "v < 2",
      "v >= 'b'", "v === 2", "v !== 'ab'", "v ? 'yes' : 'no'", "!v", "v && 'and'", "v || 'or'",
      "v ?? 'none'", "v.length", "v[0]", "v[1]", "v.a", "v['a']", "v?.a", "({ a: 1, ab: 2 })[v]",
      "Math.round(v)", "Math.max(v, 1)", "Number(v)", "v.toFixed(1)",
      "let n = 0;\n  for (const x of v) n++;\n  return n;",
      "v.map((x) => x)", "v.filter((x) => x).length", "v.includes(1)", "v.indexOf(2)",
      "v.join('-')", "v.slice(1)", "v.at(-1)", "[1, 2].at(v)", "[...v]", "[0, ...v]", "{ ...v, z: 0 }",
      "const { a = 'd' } = v;\n  return a;", "const [x = 'd'] = v;\n  return x;",
      "const w = await effect('w', (x) => x, v);\n  return w * 2;",
      "v ** 2", "v / 0", "Math.abs(v)", "Math.min(...v)", "v.sort((a, b) => a - b)",
      "v.reduce((a, x) => a + x, 0)", "v.reduce((a, x) => a + x)", "v.some((x) => x > 1)",
      "v.find((x) => x === 'a')", "v.concat([9])", "v.push(9);\n  return v;", "v[v.length - 1]",
      "v.a.b", "v === null || v === undefined", "v.toFixed(1) + '!'", "Number(v.toFixed(1))",
      "switch (v) {\n    case 'ab':\n      return 1;\n    case 3:\n      return 2;\n  }\n  return 0;",
      "let n = 0;\n  while (v && n < 2) n++;\n  return n;",
      "const out = [];\n  v.forEach((x, i) => out.push(i));\n  return out;",
  };
  const std::vector<std::pair<std::string, json>> kinds = {
      {"integral", 3}, {"fractional", 2.5}, {"text", "ab"}, {"empty text", ""},
      {"empty list", json::array()}, {"list", json::array({1, 2})}, {"empty object", json::object()},
      {"object", json::parse(R"({"a":1,"length":2})")}, {"null", nullptr}, {"boolean", true},
      {"missing", json()}, {"zero", 0}, {"false", false}, {"list of text", json::array({"b", "a"})},
      {"nested", json::parse(R"({"a":{"b":"c"}})")}};
  std::vector<std::string> sources;
  std::vector<ReferenceRun> runs;
  for (const auto& op : operations) {
    const std::string body = op.find("return") != std::string::npos ? op : "return " + op + ";";
    sources.push_back(std::string(kImports) +
                      "export default async function main(input) {\n  const v = input.v;\n  " + body + "\n}");
    for (const auto& [kind, value] : kinds) {
      json input = json::object();
      if (!value.is_null() || kind == "null") input["v"] = value;
      runs.push_back({std::string(kFile), sources.back(), json::array({input})});
    }
  }
  const std::vector<json> expected = node_results(runs);
  ASSERT_EQ(expected.size(), runs.size());
  const auto compiled = compile_all(sources);
  // The operation's own line, never the line that reads the input.
  const std::regex place(R"(src/main\.ts:[4-6]:\d+)");
  const norvane_system::paths::TempDir dir;
  const std::string database = dir.file("engine.db");
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (!compiled[i].artifact) {
      EXPECT_TRUE(std::regex_search(compiled[i].refusal, place)) << operations[i] << ": " << compiled[i].refusal;
      continue;
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::size_t row = i * kinds.size() + k;
      const json& want = expected[row];
      // Executions of one database, not synced: durability is not what is tested here.
      const std::string id = fmt::format("e{}", row);
      SqliteHost host = nrx_host_sqlite::test::open_host(database, id);
      nrx_host_sqlite::test::sync_off(host);
      compiled[i].setup(host);
      const Outcome got = nrx_compiler_testing::outcome(nrx_host_sqlite::runtime::start_execution_with_args(
          host, *compiled[i].artifact, id, nrx_compiler_testing::to_values(runs[row].args)));
      const std::string what = operations[i] + " of " + kinds[k].first;
      if (got.status == "completed") {
        EXPECT_EQ(answer(got), want) << what;
      } else {
        EXPECT_EQ(got.status, "failed") << what;
        if (answer(got) == want) continue;
        EXPECT_TRUE(std::regex_search(got.error, place)) << what << ": " << got.error << " (node: " << want.dump()
                                                         << ")";
      }
    }
  }
}

// Two doubles as JSON for node: a number, or the name of one JSON lacks.
json js_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == 0 && std::signbit(x)) return "-0";
  return x;
}

// `x op y` for each pair in `language` ("node" or "python3"), one line each:
// "n" and the number as the language writes it, or "e" and its error.
std::vector<std::string> reference_powers(const std::string& language,
                                          const std::vector<std::pair<double, double>>& pairs) {
  json rows = json::array();
  for (const auto& [x, y] : pairs) rows.push_back({js_number(x), js_number(y)});
  const std::string node =
      "const rows = JSON.parse(require('fs').readFileSync(0, 'utf8')).map((r) => r.map(Number));\n"
      "for (const [x, y] of rows) { const v = x ** y; console.log('n' + (Object.is(v, -0) ? '-0' : String(v))); }\n";
  const std::string python =
      "import json, sys\n"
      "for x, y in json.load(sys.stdin):\n"
      "    x, y = float(x), float(y)\n"
      "    try:\n        print('n' + repr(x ** y))\n"
      "    except Exception as e:\n        print('e' + type(e).__name__)\n";
  const std::vector<std::string> args = {language == "node" ? "-e" : "-c", language == "node" ? node : python};
  auto output = norvane_system::paths::command_output(language, args, rows.dump());
  std::vector<std::string> lines;
  if (!output || !output->status.success()) {
    ADD_FAILURE() << language << " failed: " << (output ? output->standard_error : "");
    return lines;
  }
  std::istringstream text(output->standard_output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::optional<double> reference_number(const std::string& line) {
  if (!line.starts_with('n')) return std::nullopt;
  return std::strtod(line.c_str() + 1, nullptr);  // also "NaN", "Infinity", "inf", "nan"
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// `**` over edge operands and random ones, compiled and run, against node.
// The engine's powers are the C library's pow, which python3 uses too; node
// has a pow of its own that differs from it by one step in the last bit for
// some operands: there the engine must give python3's double, one step from
// node's.
TEST(TypeScriptCompiler, PowersGiveWhatNodeGives) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<double> edges = {0.0, -0.0, 1,   -1,    0.5,  -0.5,  2,     -2,     3,
                                     10,  1.0 / 3, -7, 1e308, 5e-324, 1e-300, kInf, -kInf, std::nan("")};
  std::vector<std::pair<double, double>> pairs;
  for (double x : edges) {
    for (double y : {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, -5.0, -1074.0, -310.0, 1.5, -1.5, 1e300, -1e300, kInf,
                     -kInf, std::nan("")}) {
      pairs.emplace_back(x, y);
    }
  }
  std::mt19937_64 random(39);
  std::uniform_int_distribution<int> cents(-10000, 10000);
  std::uniform_int_distribution<int> scale(-40, 40);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  for (int i = 0; i < 150; ++i) pairs.emplace_back(std::fabs(cents(random) / 100.0), cents(random) / 1000.0);
  for (int i = 0; i < 150; ++i) {
    const double x = std::ldexp(unit(random), scale(random));
    const double y = std::ldexp(unit(random), scale(random) / 8);
    pairs.emplace_back(x, i % 2 == 0 ? -y : y);
    pairs.emplace_back(-x, std::round(i % 2 == 0 ? -8 * y : 8 * y));
  }
  const Compiled compiled = compile_one(std::string(kImports) +
                                        "export default async function main(xs: number[], ys: number[]) {\n"
                                        "  const out = [];\n"
                                        "  for (let i = 0; i < xs.length; i++) {\n"
                                        "    out.push(xs[i] ** ys[i]);\n    await sleep(0);\n  }\n"
                                        "  return out;\n}\n");
  ASSERT_TRUE(compiled.artifact) << compiled.refusal;
  Value::Array xs, ys;
  for (const auto& [x, y] : pairs) {
    xs.push_back(Value::number(x));
    ys.push_back(Value::number(y));
  }
  // A checkpoint per pair: durability is not what is tested here.
  const auto run = nrx_host_sqlite::test::run_artifact(
      *compiled.artifact, {Value::array(std::move(xs)), Value::array(std::move(ys))}, Sync::off, {}, kExecution);
  ASSERT_TRUE(run && run->result && run->result->get_if<Value::Array>())
      << (run ? run->error.value_or("no result") : run.error().display());
  const Value::Array& got = *run->result->get_if<Value::Array>();
  const auto node = reference_powers("node", pairs);
  const auto python = reference_powers("python3", pairs);
  ASSERT_EQ(got.size(), pairs.size());
  ASSERT_EQ(node.size(), pairs.size());
  ASSERT_EQ(python.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const double engine = *got[i].get_if<Value::Number>();
    const std::optional<double> by_node = reference_number(node[i]);
    ASSERT_TRUE(by_node) << node[i];
    if (same_double(engine, *by_node)) continue;
    const std::optional<double> by_c = reference_number(python[i]);
    const bool one_step = std::isfinite(engine) && std::nextafter(engine, *by_node) == *by_node;
    EXPECT_TRUE(by_c && same_double(engine, *by_c) && one_step)
        << fmt::format("{} ** {}: engine {}, node {}, python3 {}", pairs[i].first, pairs[i].second, engine,
                       node[i].substr(1), python[i]);
  }
}

// Loops far longer than one stretch of the engine's budget: each runs to its
// end, the back end cutting it with yields, and gives what node gives.
TEST(TypeScriptCompiler, LongLoops) {
  const int numbers_n = sized(10000, 2000), lines_n = sized(1000, 200), records_n = sized(500, 100),
            side = sized(100, 40);
  json numbers = json::array();
  for (int i = 0; i < numbers_n; ++i) numbers.push_back((i % 97) * 0.37 - 11.5);
  json lines = json::array();
  for (int i = 0; i < lines_n; ++i) {
    lines.push_back({{"sku", fmt::format("sku-{}", i % 20)}, {"qty", 1 + i % 7}, {"price", (i % 13) * 4.25 + 0.99}});
  }
  json records = json::array();
  for (int i = 0; i < records_n; ++i) records.push_back({{"id", i}, {"score", (i * 7919) % 211 - 100.5}});
  json amounts = json::array();
  for (int i = 0; i < lines_n; ++i) amounts.push_back(i * 1.005 - 333.335);
  json keys = json::array();
  for (int i = 0; i < records_n; ++i) keys.push_back(i % 23 < 20 ? fmt::format("k{}", i % 23) : "missing");
  std::string prices = "const PRICES = {";
  for (int i = 0; i < 20; ++i) prices += fmt::format("{}k{}: {}", i == 0 ? "" : ", ", i, i * 1.25 + 0.1);
  prices += "};\n";
  const struct {
    std::string name;
    std::string body;
    json args;
  } cases[] = {
      {fmt::format("the sum of {} numbers", numbers_n),
       "export default async function main(values) {\n"
       "  let total = 0;\n  for (const v of values) total += v;\n"
       "  await sleep(1);\n  return total;\n}",
       json::array({numbers})},
      {fmt::format("map, filter and reduce over {} order lines", lines_n),
       "export default async function main(lines) {\n"
       "  const total = lines.map((l) => ({ sku: l.sku, total: l.qty * l.price }))\n"
       "    .filter((l) => l.total > 40)\n"
       "    .reduce((sum, l) => sum + l.total, 0);\n"
       "  const units = lines.map((l) => l.qty).reduce((sum, q) => sum + q, 0);\n"
       "  return [total, units];\n}",
       json::array({lines})},
      {fmt::format("a sort of {} records by a number key", records_n),
       "export default async function main(records) {\n"
       "  records.sort((a, b) => a.score - b.score);\n"
       "  return records.map((r) => r.id);\n}",
       json::array({records})},
      {fmt::format("toFixed(2) in a loop of {}", lines_n),
       "export default async function main(amounts) {\n"
       "  const out = [];\n  for (const x of amounts) out.push(x.toFixed(2));\n  return out;\n}",
       json::array({amounts})},
      {fmt::format("a nested loop of {} by {}", side, side),
       fmt::format("export default async function main() {{\n"
                   "  let total = 0;\n"
                   "  for (let i = 0; i < {}; i++) {{\n    for (let j = 0; j < {}; j++) total += (i * j) % 7;\n  }}\n"
                   "  return total;\n}}",
                   side, side),
       json::array()},
      {"a loop in a finally, on the way out and on the way to a rethrow",
       "export default async function main(values) {\n"
       "  let total = 0;\n  let caught = '';\n"
       "  try {\n    await sleep(1);\n  } finally {\n    for (const v of values) total += v;\n  }\n"
       "  try {\n    try {\n      throw new Error('stop');\n    } finally {\n"
       "      for (const v of values) total -= v / 2;\n    }\n"
       "  } catch (e) {\n    caught = e.message;\n  }\n"
       "  return [total, caught];\n}",
       json::array({numbers})},
      {fmt::format("array helpers over {} numbers wherever they stand in a statement", lines_n),
       "export default async function main(values) {\n"
       "  const t = values.length + values.indexOf(-1);\n"
       "  const has = values.length > 0 && values.includes(3.5);\n"
       "  const top = values.length > 2 ? Math.max(...values) : 0;\n"
       "  let n = 0;\n  while (n < 3 && !values.includes(-99)) n++;\n"
       "  let total = 1;\n  total += values.length * Math.min(...values);\n"
       "  return [t, has, top, n, total, { size: values.length, at: values.indexOf(values[5]) }];\n}",
       json::array({amounts})},
      {fmt::format("a constant object read by a run-time key in a loop of {}", records_n),
       prices + "export default async function main(keys) {\n"
       "  let total = 0;\n  for (const k of keys) total += PRICES[k] ?? 0;\n  return total;\n}",
       json::array({keys})},
  };
  std::vector<std::string> sources;
  std::vector<ReferenceRun> runs;
  for (const auto& c : cases) {
    sources.push_back(std::string(kImports) + c.body);
    runs.push_back({std::string(kFile), sources.back(), c.args});
  }
  const std::vector<json> expected = node_results(runs);
  ASSERT_EQ(expected.size(), std::size(cases));
  const auto compiled = compile_all(sources);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(compiled[i].artifact) << c.name << ": " << compiled[i].refusal;
    // A checkpoint per yield: durability is not what is tested here.
    const Outcome got = nrx_compiler_testing::run(*compiled[i].artifact, c.args, compiled[i].setup, Sync::off,
                                                  kExecution);
    ASSERT_EQ(got.status, "completed") << c.name << ": " << describe(got);
    EXPECT_EQ(answer(got), expected[i]) << c.name;
  }
}

// Every refused statement at once, in source order, at most 21 lines and a count.
TEST(TypeScriptCompiler, ManyRefusalsShownUpToALimit) {
  std::string many = "export default async function main(a) {\n  do {} while (a);\n";
  for (int i = 0; i < 24; ++i) many += "  var x" + std::to_string(i) + " = 1;\n";
  many += "  return a.flatMap((x) => x);\n}";
  const Compiled all = compile_one(many);
  ASSERT_FALSE(all.artifact);
  EXPECT_TRUE(all.refusal.starts_with("src/main.ts:2:3: `do … while` is not supported: use `while`\n"
                                      "src/main.ts:3:3: `var` is not supported: use `let` or `const`\n"))
      << all.refusal;
  EXPECT_TRUE(all.refusal.ends_with("\nsrc/main.ts:22:3: `var` is not supported: use `let` or `const`\n"
                                    "and 5 more refusals not shown"))
      << all.refusal;
}

// Functions whose one call is longer than the instruction budget (no yield
// can go inside one) and a use of the entry: the back end's refusals, all at
// once.
TEST(TypeScriptCompiler, BudgetRefusalsAllAtOnce) {
  std::string longer;
  for (const char* name : {"helper", "other"}) {
    longer += "function " + std::string(name) + "() {\n  let x = 0;\n";
    for (int i = 0; i < 80; ++i) longer += "  x = x + 1;\n";
    longer += "  return x;\n}\n";
  }
  longer += "export default async function main() {\n  if (helper() > other()) return main;\n  return 1;\n}";
  const Compiled budget = compile_one(longer);
  ASSERT_FALSE(budget.artifact);
  EXPECT_EQ(budget.refusal,
            "src/main.ts:66:11: 324 instructions run between two durable operations here; the engine runs at most 255\n"
            "src/main.ts:150:11: 324 instructions run between two durable operations here; the engine runs at most 255\n"
            "src/main.ts:170:34: the entry function cannot be called from the program");
}

// Inputs built to exhaust a compiler end in a refusal with a place, or compile
// in bounded time.
TEST(TypeScriptCompiler, AdversarialInputs) {
  auto repeat = [](std::string_view text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string entry = "export default async function main(a) {\n  return ";
  const struct {
    std::string source;
    std::string place;  // after "src/main.ts:"; empty: it may also compile
  } deep[] = {
      // Parentheses leave no trace in the syntax tree: whether the parser's
      // stack holds them depends on how warm node's compiler is.
      {entry + repeat("(", 400) + "a" + repeat(")", 400) + ";\n}", ""},
      {entry + repeat("!", 6000) + "a;\n}", "2:"},
      {entry + repeat("a ? 1 : ", 250) + "2;\n}", "2:1594:"},
      {entry + repeat("[", 300) + repeat("]", 300) + ";\n}", "2:209:"},
      {"export default async function main(a) {\n  if (a) {}\n" + repeat("  else if (a) {}\n", 1000) + "}",
       "201:12:"},
  };
  std::vector<std::string> sources;
  for (const auto& c : deep) sources.push_back(c.source);
  const auto compiled = compile_all(sources);
  for (std::size_t i = 0; i < std::size(deep); ++i) {
    if (deep[i].place.empty() && compiled[i].artifact) continue;
    ASSERT_FALSE(compiled[i].artifact) << deep[i].source.substr(0, 80);
    const std::string& error = compiled[i].refusal;
    EXPECT_TRUE(error.starts_with("src/main.ts:" + deep[i].place)) << error;
    EXPECT_TRUE(error.ends_with(": the program nests too deeply to compile: more than 200 levels; "
                                "split it into smaller functions or intermediate constants"))
        << error;
  }

  const Compiled large = compile_one(entry + "'" + std::string(1 << 20, 'x') + "';\n}");
  ASSERT_FALSE(large.artifact);
  EXPECT_EQ(large.refusal, "src/main.ts:1:1: the file is larger than 1 MiB (1048630 bytes); split it into modules");

  // Each finally is lowered once, not once per way out of its try.
  std::string nested = std::string(kImports) + "export default async function main(a) {\n  const log = [];\n";
  for (int i = 0; i < 24; ++i) {
    nested += "  try { await sleep(0); log.push(" + std::to_string(i) + "); } finally {\n";
  }
  nested += "  log.push('end');\n" + repeat("  }\n", 24) + "  return log;\n}";
  const Compiled finals = compile_one(nested);
  ASSERT_TRUE(finals.artifact) << finals.refusal;
  EXPECT_LT(finals.artifact->size(), 100'000u);
}

// One compile gives every refusal of a file, the front end's and the back
// end's: a function whose one call passes the budget, a loop in a `finally`
// where no yield can go, a `var`, a use of the entry.
TEST(TypeScriptCompiler, EveryRefusalInOneWave) {
  std::string source = std::string(kImports) + "function helper() {\n  let x = 0;\n";
  for (int i = 0; i < 80; ++i) source += "  x = x + 1;\n";
  source +=
      "  return x;\n}\nfunction close(xs) {\n  let total = 0;\n  try {\n    total = 1;\n  } finally {\n"
      "    for (const x of xs) total += x;\n  }\n  if (total < 0) close(xs);\n  return total;\n}\n"
      "export default async function main(xs) {\n  var s = 1;\n  const t = main;\n"
      "  return helper() + close(xs);\n}\n";
  const Compiled compiled = compile_one(source);
  ASSERT_FALSE(compiled.artifact);
  // In the order of their places, a line each.
  const std::string& message = compiled.refusal;
  const std::size_t budget = message.find("src/main.ts:67:11: 324 instructions run between two durable operations");
  const std::size_t loop = message.find("\nsrc/main.ts:91:5: this loop in a `finally` cannot yield");
  const std::size_t rest = message.find(
      "\nsrc/main.ts:97:3: `var` is not supported: use `let` or `const`\n"
      "src/main.ts:98:13: the entry function cannot be called from the program");
  EXPECT_TRUE(budget == 0 && loop != std::string::npos && rest > loop && rest != std::string::npos) << message;
  EXPECT_EQ(std::ranges::count(message, '\n'), 3) << message;
}

}  // namespace
