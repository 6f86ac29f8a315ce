// Our TypeScript compiler for real: programs compiled by helper.mjs and the
// back end, then run in-process through the engine's driver with their
// effects run live in the same helper process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapters/discovery.hpp"
#include "adapters/registry.hpp"
#include "adapters/typescript/adapter.hpp"
#include "cli/config.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/tools.hpp"
#include "base/test_sizes.hpp"
#include "engine/host-sqlite/test_run.hpp"

namespace norvane_adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nrx_host_sqlite::HostError;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::test::Sync;
using nrx_base::test::sized;
using nrx_state::value::Value;

// The helper script's path is read only from NORVANE_NODE_HELPER. When the variable is unset the
// result is an empty path, not a default location, and both the fixture's adapter and the
// standalone helper tests start from it.
fs::path helper_script() {
  const char* script = std::getenv("NORVANE_NODE_HELPER");
  return script != nullptr ? fs::path(script) : fs::path();
}

// Engine values and JSON, both ways; undefined shows as "<undefined>".
json to_json(const Value& value) {
  // Maps each engine kind onto the JSON kind node would print, so a run's result can be compared
  // with node's JSON line as a plain json value instead of as text.
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return *value.get_if<Value::Bool>();
    case Value::Kind::Number: {
      // JSON has no NaN or infinities, so non-finite numbers become the same strings the node
      // script's `plain` replacer writes. For example 1/0 gives "Infinity", -1/0 gives
      // "-Infinity", and 0/0 gives "NaN", which keeps engine and node results comparable.
      const double n = *value.get_if<Value::Number>();
      return std::isfinite(n) ? json(n)
                              : json(std::isnan(n) ? "NaN"
                                     : n > 0       ? "Infinity"
                                                   : "-Infinity");
    }
    case Value::Kind::String:
      return *value.get_if<Value::String>();
    // nlohmann's default json object keeps its keys sorted, so the order in which the engine's
    // Object iterates never affects a comparison with node's output.
    case Value::Kind::Object: {
      json out = json::object();
      for (const auto& [key, member] : *value.get_if<Value::Object>()) out[key] = to_json(member);
      return out;
    }
    case Value::Kind::Array: {
      json out = json::array();
      for (const auto& element : *value.get_if<Value::Array>()) out.push_back(to_json(element));
      return out;
    }
    // Every kind not listed above lands here as a marker string. Callers test for that marker to
    // tell an undefined result from a real string result.
    default:
      return "<undefined>";
  }
}

// Reverses to_json for the values tests send as arguments. It is one-way for non-finite numbers:
// the string "NaN" that to_json produces comes back as a string, not as a number.
Value from_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return Value::null();
    case json::value_t::boolean:
      return Value::boolean(value.get<bool>());
    case json::value_t::string:
      return Value::string(value.get<std::string>());
    case json::value_t::object: {
      Value::Object members;
      // Members are inserted in json's sorted key order, whatever order the arguments were written
      // in.
      for (const auto& [key, member] : value.items()) members.emplace(key, from_json(member));
      return Value::object(std::move(members));
    }
    case json::value_t::array: {
      Value::Array elements;
      for (const auto& element : value) elements.push_back(from_json(element));
      return Value::array(std::move(elements));
    }
    default:
      // Every numeric json kind (integer, unsigned, floating) reaches this branch, and get<double>
      // converts it, so json 7 and 7.0 both become Value::number(7).
      return Value::number(value.get<double>());
  }
}

// How a run ended: "completed" with its result, "failed" with its error, or
// "host error" with the drive's error.
struct Outcome {
  // Holds "completed", "failed" or "host error" as plain text, or any other status name the
  // continuation reports, so tests compare it with a string literal.
  std::string status;
  // The program's return value when completed; for a failed run or a host error, a json string
  // holding the error text.
  json result;
};

// Runs an artifact to its end on a fresh database: every event wait gets
// "ok", effects run through `adapter` from the program's own list, and
// `children` are the programs an invoke may name.
Outcome run(LanguageAdapter& adapter, const Compiled& program, json args = json::array(),
            const std::map<std::string, std::string, std::less<>>& children = {}, Sync sync = Sync::full) {
  // Each json argument becomes one engine value, so json::array({7}) gives the entry function the
  // single argument 7, and an empty array calls it with none.
  std::vector<Value> values;
  for (const json& arg : args) values.push_back(from_json(arg));
  const auto setup = [&](SqliteHost& host) {
    // invoke looks children up by name in this map. Programs passes {"double", child artifact}, so
    // `invoke('double', 20.5)` runs the separately compiled double program.
    host.child_programs = children;
    host.set_effect_provider(
        [&](std::string_view key, const Value& input,
            const nrx_host_sqlite::EffectCaller&) -> std::expected<Value, HostError> {
          // Effects are matched by key among the compiled program's own effect list. A key with no
          // match ends the loop and falls through to the "no effect" error below.
          for (const model::Effect& effect : program.effects) {
            if (effect.key != key) continue;
            // The engine's input is converted to json for the helper. run_effect returns an
            // expected holding an optional json: an error means the callback failed, and an empty
            // optional means there is no local handler for this effect.
            auto value = adapter.run_effect(effect, key, to_json(input));
            // Only the text of the last detail becomes the host error, which is the message a
            // program then sees for the failed effect.
            if (!value) return std::unexpected(HostError{value.error().details().back().value});
            if (!*value) return std::unexpected(HostError{"no local handler"});
            // The helper's json result is converted back into an engine value, so an effect that
            // returns an object reaches the program as an engine object.
            return from_json(**value);
          }
          return std::unexpected(HostError{"no effect " + std::string(key)});
        });
  };
  // The artifact is passed as its compiled JSON text together with the converted arguments, the
  // setup callback and the fixed execution id "exec-1". sync defaults to full and is switched off
  // only where a test runs many checkpoints.
  auto result = nrx_host_sqlite::test::run_artifact(program.artifact_json, std::move(values), sync, setup, "exec-1");
  // A failure of the drive itself is reported as status "host error" with its display text, so it
  // never compares equal to a program's own "failed".
  if (!result) return {"host error", result.error().display()};
  const std::string status(nrx_state::continuation::to_string(result->status));
  // A completed run with no result value is converted from a default Value rather than stopping
  // the test, and to_json maps it through whichever branch its kind selects.
  if (status == "completed") return {status, to_json(result->result.value_or(Value()))};
  // Every status other than completed keeps the run's error text, or an empty string when none was
  // recorded.
  return {status, result->error.value_or("")};
}

// One compiler process for the whole file.
class TypeScriptCompiler : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a helper that has exited returns an error instead of
  // ending the whole test process. A single adapter is then created and shared by every test of
  // the fixture.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    adapter_ = new TypeScriptAdapter(helper_script());
  }
  // shutdown runs before the adapter is destroyed, so the helper is stopped before the object that
  // manages it goes away.
  static void TearDownTestSuite() {
    adapter_->shutdown();
    delete adapter_;
  }

  // Compiles the text as if it lived at `file` under the root "/project"; refusal messages name
  // places relative to that root, such as "src/main.ts:2:7". `id` becomes the program id, which
  // the effect ids depend on, as EffectEntries shows.
  static CliResult<Compiled> compile(std::string_view source, std::string_view file = "src/main.ts",
                                     std::string_view id = "main") {
    const fs::path root = "/project";
    const fs::path path = root / file;
    return adapter_->compile(CompileRequest{root, file, source, id, path});
  }

  // Owned by the fixture: set in SetUpTestSuite and deleted in TearDownTestSuite. The tests
  // declared with TEST rather than TEST_F start their own helper processes or registries instead.
  static TypeScriptAdapter* adapter_;
};

TypeScriptAdapter* TypeScriptCompiler::adapter_ = nullptr;

constexpr std::string_view kImports =
    "import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';\n";

// Each case compiles kImports plus its body, runs it with the double child available and checks
// both the status and the json result. In the arithmetic case n = 7 gives b = 13, 16 after `+= 3`
// and 17 after `++`, so s is "7:17" and `b !== 16` is true.
TEST_F(TypeScriptCompiler, Programs) {
  // Expected outcomes are written by hand here, unlike in LikeNode, because these programs use
  // waitForEvent, sleepUntil and invoke, and the node script binds only effect and sleep.
  const struct {
    std::string name;
    std::string body;  // the module after the sdk import
    json args;
    // status is the Outcome status text, and result is the json return value when completed or the
    // error text when failed, for example "stop" for an uncaught `throw 'stop'`.
    std::string status;
    json result;
  } cases[] = {
      {"arithmetic and templates",
       "export default async function main(n: number) {\n"
       "  let b = n * 2 - 1;\n  b += 3;\n  b++;\n  const s = `${n}:${b}`;\n"
       "  return [s, n === 7, b !== 16, 7 % 4, 2 ** 10, -n, !n, n < b && b <= 16, n > 7 || "
       "'or'];\n}",
       json::array({7}), "completed",
       json::parse(R"(["7:17",true,true,3,1024,-7,false,false,"or"])")},
      {"loops, break and continue",
       "export default async function main(items: number[]) {\n"
       "  let sum = 0;\n  for (const x of items) { if (x === 2) continue; sum += x; }\n"
       "  let i = 0;\n  while (true) { i++; if (i >= 5) break; }\n"
       "  const seen: number[] = [];\n"
       "  outer: for (let a = 0; a < 3; a++) {\n"
       "    await sleep(0);\n"
       "    for (const b of [0, 1, 2]) { if (b > a) continue outer; seen.push(a * 10 + b); }\n  }\n"
       "  return { sum, i, seen, count: seen.length };\n}",
       json::array({json::array({1, 2, 3, 4})}), "completed",
       json::parse(R"({"count":6,"i":5,"seen":[0,10,11,20,21,22],"sum":8})")},
      {"closures and helper functions",
       "function fact(n: number): number { return n <= 1 ? 1 : n * fact(n - 1); }\n"
       "const LIMIT = 3;\n"
       "export default async function main() {\n"
       "  let count = 0;\n  const bump = (by = 1) => { count += by; return count; };\n"
       "  bump(); bump(LIMIT);\n"
       "  const fns = [];\n  for (let i = 0; i < 3; i++) fns.push(() => i);\n"
       "  function twice(f) { return f() + f(); }\n"
       "  const values = [count, fns[0](), fns[2](), twice(() => 21), [1, 2].length];\n"
       "  await sleep(0);\n"
       "  values.push(fact(5));\n"
       "  return values;\n}",
       json::array(), "completed", json::parse("[4,0,2,42,2,120]")},
      {"objects, arrays and destructuring",
       "export default async function main(input: { user: { name: string }; tags?: string[] }) {\n"
       "  const { user: { name }, tags = ['none'] } = input;\n"
       "  const [first, , third = 'z'] = ['a', 'b'];\n"
       "  const o: Record<string, number> = { a: 1, 'b-c': 2 };\n  o.a = 5; o['d'] = 6;\n"
       "  const list = [10, 20];\n  list[1] = 25;\n  const at = 1;\n"
       "  return { name, tags, first, third, a: o.a, bc: o['b-c'], d: o.d, n: input.missing ?? "
       "'dflt', l: list[at] };\n}",
       json::array({json::parse(R"({"user":{"name":"Vessa"}})")}), "completed",
       json::parse(
           R"({"a":5,"bc":2,"d":6,"first":"a","l":25,"n":"dflt","name":"Vessa","tags":["none"],"third":"z"})")},
      {"try, catch and finally",
       "function check(n: number) { if (n > 2) throw 'too big'; return n; }\n"
       "export default async function main() {\n"
       "  const log: string[] = [];\n"
       "  try { check(5); log.push('no'); } catch (e) { log.push(`caught ${e}`); } finally { "
       "log.push('finally'); }\n"
       "  for (const x of [1, 2]) { try { if (x === 1) continue; log.push(`x${x}`); } finally { "
       "log.push(`f${x}`); } }\n"
       "  try { await effect('fails', () => '__fail__'); } catch (e) { log.push('effect failed'); "
       "}\n"
       "  return log;\n}",
       json::array(), "completed",
       json::parse(R"(["caught too big","finally","f1","x2","f2","effect failed"])")},
      {"effects with and without input",
       "export default async function main(input) {\n"
       "  const sum = await effect('add', (i: { a: number; b: number }) => i.a + i.b, { a: "
       "input.a, b: 2 });\n"
       "  const keys = await effect('keys', (i) => Object.keys(i).length);\n"
       "  const text = await effect('globals', async () => {\n"
       "    console.log('effect output goes to standard error');\n"
       "    await new Promise((resolve) => setTimeout(resolve, 1));\n"
       "    return Buffer.from(new "
       "URL('https://x.test/?q=hi').searchParams.get('q')!).toString('base64');\n"
       "  });\n"
       "  const nothing = await effect('nothing', () => undefined);\n"
       "  const own = await effect('own', () => global === globalThis);\n"
       "  return { sum, keys, text, nothing, own };\n}",
       json::array({json::parse(R"({"a":40})")}), "completed",
       json::parse(R"({"keys":0,"nothing":null,"own":true,"sum":42,"text":"aGk="})")},
      {"groups, sleeps and events",
       "export default async function main() {\n"
       "  await sleep(1000);\n  await sleepUntil(1700000000000);\n"
       "  const [a, b, none] = await Promise.all([effect('a', () => 'A'), waitForEvent('go'), "
       "sleep(5)]);\n"
       "  const first = await Promise.race([effect('r', () => 'R'), waitForEvent('never')]);\n"
       "  return { a, b, none: none ?? 'undefined', first };\n}",
       json::array(), "completed",
       json::parse(R"({"a":"A","b":"ok","first":"R","none":"undefined"})")},
      {"invoke",
       "export default async function main() {\n"
       "  return 1 + (await invoke('double', 20.5));\n}",
       json::array(), "completed", 42},
      {"Number(…) of text fails the run: the engine cannot read a number from a string",
       "export default async function main(s) { return Number(s); }", json::array({"12"}), "failed",
       "arithmetic requires numbers at src/main.ts:2:48"},
      {"a failed effect is an error whose message is \"failed\"",
       "export default async function main() {\n"
       "  try { await effect('fails', () => '__fail__'); } catch (e) {\n"
       "    return [e.message, e instanceof Error, `${e}`];\n  }\n}",
       json::array(), "completed", json::parse(R"(["failed",true,"failed"])")},
      {"an uncaught error shows its message",
       "class Declined extends Error {\n  constructor(card: string) { super(`card ${card} declined`); }\n}\n"
       "export default async function main() { throw new Declined('4242'); }",
       json::array(), "failed", "card 4242 declined"},
      {"an uncaught throw", "export default async function main() { throw 'stop'; }", json::array(),
       "failed", "stop"},
      {"keys the compiler can see, and numbers written out in strings",
       "export default async function main(input) {\n"
       "  const prices = { apple: 1, pear: 20 };\n  const pick = 'pear';\n  let total = prices[pick];\n"
       "  for (const fruit of ['apple', 'pear']) total += prices[fruit];\n"
       "  const text = '' + 1e21 + ' ' + 1e-7;\n"
       "  return [total, text, input[1]];\n}",
       json::array({json::array({"a", "b"})}), "completed",
       json::parse(R"([41,"1000000000000000000000 0.0000001","b"])")},
      {"a loop past the budget, with yields of its own",
       "export default async function main() { let i = 0; while (i < 1000) i++; return i; }",
       json::array(), "completed", 1000},
  };
  // The child is compiled once under id "double" as src/double.ts. In the invoke case
  // `invoke('double', 20.5)` returns 41, and 1 + 41 gives the expected 42.
  const auto child = compile("export default async function double(n) { return n * 2; }",
                             "src/double.ts", "double");
  // Every invoke case depends on this child, so a child that does not compile stops the test
  // before any case runs.
  ASSERT_TRUE(child.has_value()) << child.error().message().value_or("");
  // In the loops case, 2 is skipped, so the sum is 1 + 3 + 4 = 8. For a = 0 only b = 0 is pushed
  // before `continue outer`, a = 1 adds 10 and 11, and a = 2 adds 20, 21 and 22, which gives six
  // entries.
  for (const auto& c : cases) {
    const auto compiled = compile(std::string(kImports) + c.body);
    // ASSERT rather than EXPECT: nothing can run without an artifact, so the first case that fails
    // to compile ends the test and is named in the message.
    ASSERT_TRUE(compiled.has_value()) << c.name << ": " << compiled.error().message().value_or("");
    // Every case gets the same child map; cases that never call invoke simply never look it up.
    const Outcome outcome = run(*adapter_, *compiled, c.args, {{"double", child->artifact_json}});
    // On a status mismatch the result is dumped, which shows either the failure text or the value
    // the program unexpectedly returned.
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.result.dump();
    // Results are compared as json values, so the key order in an expected object literal does not
    // matter.
    EXPECT_EQ(outcome.result, c.result) << c.name;
  }
}

// Runs every [source, args] pair as a program under node in one process: a
// JSON line each, {"value": result} or {"thrown": message}. Durable
// operations are stand-ins: an effect runs its callback on its input. The
// types are taken out by the helper's own callback text, the module's body
// read as one function's.
constexpr std::string_view kNodeRows = R"(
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
      line = { value: await main(...args) };
    } catch (error) {
      line = { thrown: error instanceof Error ? error.message : String(error) };
    }
    console.log(JSON.stringify(line, plain));
  }
})();
)";

// What node gives for each program, in order.
std::vector<json> node_results(const json& rows) {
  // Runs the kNodeRows script with node -e. The script reads its rows from standard input, so all
  // rows travel as one JSON text on stdin rather than in the argument list.
  const std::vector<std::string> args = {"-e", std::string(kNodeRows)};
  // command_output writes rows.dump() to node's standard input and returns the exit status
  // together with standard output and standard error.
  auto output = norvane_system::paths::command_output("node", args, rows.dump());
  std::vector<json> out;
  // When node cannot start or exits non-zero, the failure is recorded and an empty list returned.
  // Each caller's ASSERT_EQ on the count then stops the test before it indexes past the end.
  if (!output || !output->status.success()) {
    ADD_FAILURE() << "node failed: " << (output ? output->standard_error : "");
    return out;
  }
  std::istringstream lines(output->standard_output);
  // Each output line is one json value in row order: {"value": …} for a result or {"thrown": …}
  // for an exception. JSON.stringify drops a key whose value is undefined, so an undefined result
  // arrives as {}.
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

// Ties and binary-inexact values, for rounding and formatting.
const json kRoundingValues = json::parse(
    "[0.015, 1.005, 2.675, -0.5, 0.5, 1.5, 2.5, -2.5, -0.4, 0.49999999999999994, 123456.785, "
    "1234567.891, -1234567.125, 0, -0.001, 1e21, 4503599627370497]");
// The same within what toFixed computes exactly (below 2^53, not 1e21 and above).
const json kFixedValues = json::parse(
    "[0.015, 1.005, 2.675, -0.5, 0.5, 1.5, 2.5, -2.5, -0.4, 0.49999999999999994, 123456.785, "
    "1234567.891, -1234567.125, 0, -0.001, 4503599627370495]");

// Everyday code the compiler lowers to the engine's instructions: each
// program's result is compared, as a JSON value, with what node gives.
TEST_F(TypeScriptCompiler, LikeNode) {
  // Cases carry no expected value, because node computes it from the same source and arguments. In
  // the switch case kind(3) sets a to 30 and breaks, so it returns 30; the string '1' matches no
  // numeric case and gets 'other'; and 'x' returns 'x!'.
  const struct {
    std::string name;
    std::string body;  // the module after the sdk import
    // The arguments are passed to main both by node's script and by the engine run, so the two see
    // identical inputs.
    json args;
  } cases[] = {
      {"switch as a chain of cases",
       "function kind(a) {\n"
       "  switch (a) {\n    case 1:\n    case 2:\n      return 'small';\n"
       "    default:\n      return 'other';\n    case 'x': {\n      const y = a + '!';\n"
       "      return y;\n    }\n    case 3:\n      a = 30;\n      break;\n  }\n  return a;\n}\n"
       "export default async function main(list) {\n"
       "  const out = [];\n  for (const a of list) out.push(kind(a));\n  return out;\n}",
       json::array({json::array({1, 2, 3, "x", 4, "1"})})},
      {"switch that falls through, with break and continue inside",
       "export default async function main(list) {\n"
       "  const out = [];\n"
       "  for (const a of list) {\n"
       "    switch (a) {\n      case 0:\n        continue;\n      default:\n        out.push('d');\n"
       "      case 1:\n        out.push('one');\n        if (a === 1) break;\n"
       "      case 2:\n        out.push('two');\n    }\n    out.push('|');\n  }\n  return out;\n}",
       json::array({json::array({0, 1, 2, 5})})},
      {"map, filter, reduce and forEach",
       "export default async function main(items) {\n"
       "  const doubled = items.map((x) => x.price * 2);\n"
       "  await sleep(0);\n"
       "  const labels = items.map((x, i, all) => i + '/' + all.length + ':' + x.name);\n"
       "  await sleep(0);\n"
       "  const cheap = items.filter((x) => x.price < 10).map((x) => x.name);\n"
       "  await sleep(0);\n"
       "  const total = items.reduce((sum, x) => sum + x.price * x.qty, 0);\n"
       "  await sleep(0);\n"
       "  const dearest = items.reduce((a, b) => (a.price > b.price ? a : b));\n"
       "  const log = [];\n"
       "  await sleep(0);\n"
       "  items.forEach((x, i) => log.push(i));\n"
       "  await sleep(0);\n"
       "  items.forEach(function (x) { if (x.qty === 0) return; log.push(x.name); });\n"
       "  await sleep(0);\n"
       "  return { doubled, labels, cheap, total, dearest, log,\n"
       "    stocked: items.filter((x) => x.qty > 0).length };\n}",
       json::array({json::parse(R"([{"name":"pen","price":2,"qty":3},
           {"name":"ink","price":12.5,"qty":0},{"name":"pad","price":4,"qty":1}])")})},
      {"some, every, find, findIndex, includes and indexOf",
       "function isBig(x) { return x > 10; }\n"
       "export default async function main(list) {\n"
       "  const found = [list.some(isBig), list.every((x) => x > 0), [].every((x) => false)];\n"
       "  await sleep(0);\n"
       "  found.push(list.find((x) => x > 3), list.find((x) => x > 100) === undefined);\n"
       "  await sleep(0);\n"
       "  found.push(list.findIndex((x) => x === 4), list.findIndex((x) => x < 0));\n"
       "  await sleep(0);\n"
       "  found.push([1, NaN].includes(NaN), [1, NaN].indexOf(NaN));\n"
       "  await sleep(0);\n"
       "  found.push(list.includes(4), list.indexOf(4));\n"
       "  await sleep(0);\n"
       "  found.push(list.indexOf('4'), [0].includes(-0), list.includes(list[9]));\n"
       "  return found;\n}",
       json::array({json::array({1, 4, 20, 4})})},
      {"reduce of an empty array without an initial value",
       "export default async function main(list) {\n"
       "  const add = (a, b) => a + b;\n  const sum = list.reduce(add);\n"
       "  return [].reduce(add);\n}",
       json::array({json::array({1, 2})})},
      {"join, slice, concat and length",
       "export default async function main(list, from) {\n"
       "  const out = [list.join()];\n"
       "  await sleep(0);\n"
       "  out.push(list.join(' - '));\n"
       "  await sleep(0);\n"
       "  out.push([1, null, undefined, 'a'].join(''), [].join());\n"
       "  await sleep(0);\n"
       "  out.push(list.slice(1), list.slice(-2), list.slice(1, -1));\n"
       "  await sleep(0);\n"
       "  out.push(list.slice(-10, 2), list.slice(5));\n"
       "  await sleep(0);\n"
       "  out.push(list.slice(), list.slice(0.5, 2.7));\n"
       "  await sleep(0);\n"
       "  out.push(list.slice(from));\n"
       "  await sleep(0);\n"
       "  out.push(list.slice(-from, undefined));\n"
       "  await sleep(0);\n"
       "  out.push(list.slice(NaN, -Infinity));\n"
       "  await sleep(0);\n"
       "  out.push(list.concat([9], list), list.length);\n"
       "  return out;\n}",
       json::array({json::array({1, 2, 3, 4}), 1.5})},
      {"at, from the start and from the end",
       "export default async function main(list: number[], from) {\n"
       "  const out = [list.at(0), list.at(-1), list.at(-4), list.at(-5) ?? 'none', list.at(4) ?? 'none'];\n"
       "  out.push(list.at(1.7), list.at(-1.5), list.at(-0.5), list.at(NaN), list.at(-0));\n"
       "  out.push(list.at(Infinity) ?? 'none', list.at(-Infinity) ?? 'none', [].at(0) ?? 'none');\n"
       "  out.push(list.at(from), list.at(-from), list.at(from * 4) ?? 'none');\n"
       "  const last = list.filter((x) => x < 4).at(-1);\n"
       "  const pair = [list[0], list.at(-1), list.map((x) => [x]).at(-2)[0]];\n"
       "  return { out, last, pair };\n}",
       json::array({json::array({1, 2, 3, 4}), 1.5})},
      {"sort by a number, stable and in place",
       "export default async function main(items) {\n"
       "  const up = items.slice();\n"
       "  await sleep(0);\n"
       "  up.sort((a, b) => a.price - b.price);\n"
       "  await sleep(0);\n"
       "  const byPrice = up.map((x) => x.name);\n"
       "  const byPriceDown = (a, b) => b.price - a.price;\n"
       "  const down = items.slice();\n"
       "  await sleep(0);\n"
       "  down.sort(byPriceDown);\n"
       "  await sleep(0);\n"
       "  const numbers = [3, 1, 2].sort((a, b) => a - b);\n"
       "  await sleep(0);\n"
       "  const own = [{ p: 2 }, { p: 1 }].sort((a, b) => { a = a.p; b = b.p; return a - b; });\n"
       "  await sleep(0);\n"
       "  const names = down.map((x) => x.name);\n"
       "  await sleep(0);\n"
       "  return { byPrice, names, numbers, own, same: items.sort((a, b) => a.price - b.price) === items };\n}",
       json::array({json::parse(R"([{"name":"a","price":3},{"name":"b","price":1},
           {"name":"c","price":3},{"name":"d","price":1}])")})},
      {"sort after a read of its array in the same expression",
       "export default async function main(list) {\n"
       "  const seen = [list[0], list.sort((a, b) => a - b)[0], list[0]];\n"
       "  return seen;\n}",
       json::array({json::array({3, 1, 2})})},
      {"callbacks with statements, closures and calls inside expressions",
       "export default async function main(orders) {\n"
       "  const lines = orders.map((o) => {\n"
       "    for (const item of o.items) {\n"
       "      if (item === 'gift') return o.id + ': has a gift';\n    }\n"
       "    return o.id + ': ' + o.items.length + ' items';\n  });\n"
       "  await sleep(0);\n"
       "  let seen = 0;\n"
       "  const total = 1 + orders.map((o) => { seen++; return o.items.length; }).reduce((a, b) => a + b, 0);\n"
       "  await sleep(0);\n"
       "  const gifts = orders.filter((o) => o.items.some((i) => i === 'gift')).map((o) => o.id);\n"
       "  await sleep(0);\n"
       "  const makers = orders.map((o) => () => o.id);\n"
       "  await sleep(0);\n"
       "  const nested = orders.map((o) => o.items.map((i) => i + '!'));\n"
       "  await sleep(0);\n"
       "  return { lines, total, seen, gifts, nested,\n"
       "    late: makers[1](), first: `${orders.map(({ id }) => id).join('+')}` };\n}",
       json::array({json::parse(R"([{"id":"A","items":["pen","gift"]},{"id":"B","items":["ink"]}])")})},
      {"array methods after a call, in a branch, in a loop's test and after a read",
       "export default async function main(list) {\n"
       "  let n = 0;\n  const calls = [];\n"
       "  const bump = () => { n++; calls.push(n); return n; };\n"
       "  const picked = bump() + list.filter((x) => x > n).length;\n"
       "  await sleep(0);\n"
       "  const maybe = list.length > 5 && list.some((x) => bump() > 0);\n"
       "  await sleep(0);\n"
       "  let i = 0;\n  while (list.some((x) => x > i)) i++;\n"
       "  await sleep(0);\n"
       "  const read = [n, list.map(bump), n];\n"
       "  return { picked, maybe, calls, i, read };\n}",
       json::array({json::array({1, 2, 3})})},
      {"module constants, built once and shared",
       "const ZONES = [{ name: 'eu', fee: 4.5 }, { name: 'us', fee: 6 }];\n"
       "const LIMIT = 2;\nconst FREE_OVER = LIMIT * 20 + 0.5;\n"
       "const NESTED = { zones: ZONES, flags: [true, !true, -LIMIT], none: null, text: `t` };\n"
       "function feeOf(name) {\n  for (const z of ZONES) if (z.name === name) return z.fee + z.extra;\n  return -1;\n}\n"
       "export default async function main() {\n"
       "  ZONES[1].extra = 1;\n"
       "  return { fee: feeOf('us'), same: NESTED.zones === ZONES, FREE_OVER, NESTED };\n}",
       json::array()},
      {"top-level constants that hold functions",
       "const round2 = (x) => Math.round(x * 100) / 100;\n"
       "const fee = function (amount, rate = 0.1) { return round2(amount * rate); };\n"
       "const fact = (n) => (n <= 1 ? 1 : n * fact(n - 1)), SCALE = 3;\n"
       "export const label = (n) => `#${n}`;\n"
       "const later = async (n) => n + 1;\n"
       "export default async function main(amounts) {\n"
       "  const fees = amounts.map(fee);\n"
       "  await sleep(0);\n"
       "  const thirds = amounts.map((a) => round2(a / SCALE));\n"
       "  await sleep(0);\n"
       "  return { fees, thirds, f: fact(5), l: label(2), n: await later(1) };\n}",
       json::array({json::array({12.345, 100, 7})})},
      {"a top-level constant object read by a key computed at run time",
       "const FEES = { gold: 2.5, silver: 5, 30: 'thirty', 'x y': 1, null: 'n' };\n"
       "const ALIAS = FEES;\n"
       "const pick = (list, i) => list[i];\n"
       "export default async function main(tiers) {\n"
       "  FEES.bronze = 7;\n"
       "  const out = [];\n"
       "  for (const tier of tiers) {\n"
       "    out.push(FEES[tier] ?? 'none');\n"
       "    await sleep(0);\n  }\n"
       "  const fees = ALIAS;\n"
       "  out.push(fees[pick(tiers, 1)], FEES[30], FEES['x y'], FEES[null]);\n"
       "  return out;\n}",
       json::array({json::array({"gold", "silver", "bronze", "iron", 30, "30", "x y", nullptr, 30.5})})},
      {"error classes, thrown and caught",
       "class ValidationError extends Error {\n"
       "  constructor(message) { super(message); this.name = 'ValidationError'; }\n}\n"
       "class MissingField extends ValidationError {\n"
       "  name = 'MissingField';\n"
       "  constructor(field, where = 'claim') { super(`${where} has no ${field}`); }\n}\n"
       "class Fraud extends Error {}\n"
       "function validate(claim) {\n"
       "  if (claim.amount === undefined) throw new MissingField('amount');\n"
       "  if (claim.amount < 0) throw new ValidationError('negative amount: ' + claim.amount);\n"
       "  if (claim.amount > 1000) throw new ValidationError(claim.amount);\n"
       "  return claim.amount;\n}\n"
       "function screen(claim) { if (claim.flagged) throw new Fraud(); }\n"
       "export default async function main(claims) {\n"
       "  const out = [];\n"
       "  for (const claim of claims) {\n"
       "    try {\n      out.push(validate(claim));\n    } catch (e) {\n"
       "      out.push(e instanceof ValidationError ? e.message : String(e), !(e instanceof Fraud));\n    }\n"
       "    try {\n      screen(claim);\n    } catch (err) {\n"
       "      if (err instanceof Fraud) out.push(`fraud: '${err.message}'`);\n      else throw err;\n    }\n"
       "    await sleep(0);\n  }\n"
       "  try {\n    try { throw new TypeError(); } finally { out.push('finally'); }\n"
       "  } catch (e) {\n    out.push(e.message, e instanceof TypeError, e instanceof RangeError);\n  }\n"
       "  if (out.length > 12) throw new RangeError(`${out.length} lines`);\n"
       "  return out;\n}",
       json::array({json::parse(R"([{"amount":5},{},{"amount":-2},{"amount":5000,"flagged":true}])")})},
      {"optional chaining",
       "function none() { return null; }\n"
       "export default async function main(orders) {\n"
       "  const out = [];\n"
       "  for (const o of orders) {\n"
       "    out.push([o?.customer?.email ?? 'no email', o?.items?.[0] ?? 'none', o?.items?.length ?? 0,\n"
       "      o?.customer.name ?? 'nobody']);\n"
       "    await sleep(0);\n  }\n"
       "  const missing = orders.length > 5 ? (x) => x : null;\n"
       "  const twice = (x) => x * 2;\n"
       "  out.push(missing?.(2) ?? 'no call', twice?.(2), none()?.x ?? 'none', (orders[2]?.a)?.b ?? 'none');\n"
       "  await sleep(0);\n"
       "  out.push(orders[0]?.items.map((x) => x + 1), orders[1].items?.map((x) => x + 1) ?? 'no items');\n"
       "  return out;\n}",
       json::array({json::parse(R"([{"id":1,"customer":{"email":"a@x.test","name":"Ana"},"items":[5,6]},
           {"id":2,"customer":{"name":"Bo"}},null])")})},
      {"rounding as Math does",
       "export default async function main(values) {\n"
       "  const out = [];\n"
       "  for (const x of values) {\n"
       "    out.push([Math.round(x), Math.floor(x), Math.ceil(x), Math.trunc(x), Math.abs(x)]);\n"
       "    await sleep(0);\n  }\n"
       "  return out;\n}",
       json::array({kRoundingValues})},
      {"toFixed as node writes it",
       "export default async function main(values) {\n"
       "  const out = [];\n"
       "  for (const x of values) {\n"
       "    const two = x.toFixed(2);\n    await sleep(0);\n"
       "    const none = x.toFixed();\n    await sleep(0);\n"
       "    out.push([two, none, x.toFixed(1)]);\n"
       "    await sleep(0);\n  }\n"
       "  return out;\n}",
       json::array({kFixedValues})},
      {"toFixed of a fractional, negative or NaN count of digits",
       "export default async function main(values) {\n"
       "  const out = [];\n"
       "  for (const x of values) {\n"
       "    const cut = x.toFixed(2.7);\n    await sleep(0);\n"
       "    const none = x.toFixed(NaN);\n    await sleep(0);\n"
       "    out.push([cut, none, x.toFixed(-0.5)]);\n"
       "    await sleep(0);\n  }\n"
       "  const nan = (NaN).toFixed(1.5);\n  await sleep(0);\n"
       "  return [out, nan, (-Infinity).toFixed(0)];\n}",
       json::array({kFixedValues})},
      {"numbers rounded to digits and written as text",
       "export default async function main(values, digits) {\n"
       "  const out = [];\n"
       "  for (const x of values) {\n"
       "    const cents = Number(x.toFixed(2));\n    await sleep(0);\n"
       "    const some = Number((x * 10).toFixed(digits));\n    await sleep(0);\n"
       "    out.push([cents, some, Number(x), String(x), String(`${x}%`), Number(x.toFixed())]);\n"
       "    await sleep(0);\n  }\n"
       "  return out;\n}",
       json::array({json::parse("[0.015, 1.005, 2.675, -0.001, 1234567.885, 12.5, -0.5, 0.30000000000000004, "
                                "123456789012, -7]"),
                    1.7})},
      {"Math.min and Math.max",
       "export default async function main(list) {\n"
       "  const out = [Math.min(), Math.max(), Math.min(3), Math.max(1, NaN), Math.min(0, -0) === 0];\n"
       "  await sleep(0);\n"
       "  out.push(Math.max(...list));\n"
       "  await sleep(0);\n"
       "  out.push(Math.min(2, ...list));\n"
       "  await sleep(0);\n"
       "  out.push(Math.max(...list.map((x) => -x), -100));\n"
       "  return out;\n}",
       json::array({json::array({4, -1.5, 9})})},
      {"strings: concatenation, equality and template literals",
       "export default async function main(user) {\n"
       "  const greeting = 'Hello, ' + user.name + '!';\n"
       "  const line = `${user.name} owes ${user.due} (${user.due * 2} twice, ${0.1 + 0.2})`;\n"
       "  return [greeting, line, greeting === 'Hello, Ana!', `${-1.5}|${1 / 3}|${-0}`, 'a' + 1 + 2,\n"
       "    1 + 2 + 'a', `${123456789012}`];\n}",
       json::array({json::parse(R"({"name":"Ana","due":12.25})")})},
      {"spread and rest of arrays and objects",
       "type Line = { sku: string; qty: number; note?: string };\n"
       "export default async function main(lines: Line[], extra: number[]) {\n"
       "  const all = [...lines.map((l) => l.qty), ...extra, 0];\n"
       "  const copy = [...extra];\n"
       "  copy.push(...copy, ...[1, 2]);\n"
       "  const first = { ...lines[0], qty: 9 };\n"
       "  const second = { qty: 9, ...lines[1] };\n"
       "  const defaults = { sku: 'none', qty: 0, note: 'n/a' };\n"
       "  const merged = { ...defaults, ...lines[0], ...(extra.length > 5 ? defaults : null) };\n"
       "  const [head, ...tail] = extra;\n"
       "  const { sku, ...rest } = lines[1];\n"
       "  const more = { ...rest, sku: sku + '!' };\n"
       "  more.by = 'me';\n"
       "  return { all, copy, first, second, merged, head, tail, sku, rest, more, fresh: [...extra] !== extra };\n}",
       json::array({json::parse(R"([{"sku":"a","qty":1},{"sku":"b","qty":2,"note":"x"}])"),
                    json::array({5, 6})})},
      {"objects read and written by a key known only at run time",
       "type Tier = 'gold' | 'silver';\n"
       "export default async function main(req: { tier: Tier; qty: number }, rows: { state: 'open' | 'closed' }[],\n"
       "    key, cur: string) {\n"
       "  const prices = { gold: 10, silver: 4 };\n"
       "  const counts = { open: 0, closed: 0 };\n"
       "  for (const r of rows) counts[r.state] += 1;\n"
       "  const seen = {};\n"
       "  for (const k of ['x', 'y']) seen[k] = k + '!';\n"
       "  const local = { apple: 1, pear: 2 };\n"
       "  const rates = await effect<Record<'eu' | 'us', number>>('rates', () => ({ eu: 1.5, us: 1 }));\n"
       "  const fees = await effect('fees', () => ({ eu: 3, us: 4 }));\n"
       "  return [prices[req.tier] * req.qty, counts, seen, local[key], local[key + 'x'] ?? 'none', rates[cur],\n"
       "    fees[cur], rates['fr'] ?? 'none', local.length ?? 'none'];\n}",
       json::array({json::parse(R"({"tier":"silver","qty":3})"),
                    json::parse(R"([{"state":"open"},{"state":"closed"},{"state":"open"}])"), "pear", "eu"})},
      {"values written as text as JavaScript writes them",
       "export default async function main(values, list: number[], o: { length: number; name: string }) {\n"
       "  const out = [];\n"
       "  for (const v of [...values, undefined]) {\n"
       "    out.push(String(v));\n"
       "    await sleep(0);\n  }\n"
       "  out.push(`${list}`, '' + list, String(list), list + 1, String([]), o.length, String(o.name));\n"
       "  return out;\n}",
       json::array({json::parse(R"([1, 2.5, -0.0, 1234567.125, "x", "", true, false, null])"),
                    json::array({1, 2.5}), json::parse(R"({"length":3,"name":"n"})")})},
  };
  json rows = json::array();
  // Each row is the [source, args] pair that the node script destructures. The source node
  // evaluates is exactly the text compiled below, imports included, and the script strips the
  // import line itself.
  for (const auto& c : cases) rows.push_back({std::string(kImports) + c.body, c.args});
  // All cases go through one node process. The count check guards against lines missing when node
  // stopped early, before expected[i] is indexed.
  const std::vector<json> expected = node_results(rows);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Compiling again per case rather than reusing sources keeps each case's text identical to the
    // row node received.
    const auto compiled = compile(std::string(kImports) + c.body);
    ASSERT_TRUE(compiled.has_value()) << c.name << ": " << compiled.error().message().value_or("");
    const Outcome outcome = run(*adapter_, *compiled, c.args);
    // Puts the engine outcome into the shape of node's line: completed becomes "value" and failed
    // becomes "thrown" with the error text. Any other status is keyed by its own name, so it can
    // never equal a node line.
    const json got = outcome.status == "completed" ? json{{"value", outcome.result}}
                     : outcome.status == "failed"  ? json{{"thrown", outcome.result}}
                                                   : json{{outcome.status, outcome.result}};
    // The comparison is of whole json values, so a number that differs from node's in its last
    // bit, or a missing or extra object member, fails the case.
    EXPECT_EQ(got, expected[i]) << c.name;
  }
}

// Every operation of the subset on a value the compiler cannot see (an
// input's member, an effect's result, an event's payload), fed each JSON
// kind: the run gives what node gives, or fails at the operation's place.
// Where node throws, the run must fail too.
TEST_F(TypeScriptCompiler, UnseenValuesLikeNode) {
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
  // Fifteen input kinds are fed to every operation, covering each JSON type plus empty, zero and
  // false values. Rows are stored operation-major, so row i * 15 + k pairs operation i with kind
  // k.
  const std::vector<std::pair<std::string, json>> kinds = {
      {"integral", 3}, {"fractional", 2.5}, {"text", "ab"}, {"empty text", ""},
      {"empty list", json::array()}, {"list", json::array({1, 2})}, {"empty object", json::object()},
      {"object", json::parse(R"({"a":1,"length":2})")}, {"null", nullptr}, {"boolean", true},
      {"missing", json()}, {"zero", 0}, {"false", false}, {"list of text", json::array({"b", "a"})},
      {"nested", json::parse(R"({"a":{"b":"c"}})")}};
  json rows = json::array();
  // sources holds one module per operation and rows one [source, [input]] entry per operation and
  // kind, so one compile serves all fifteen runs of an operation.
  std::vector<std::string> sources;
  for (const auto& op : operations) {
    // An operation containing "return" is a statement body and is used as it stands. Any other is
    // an expression wrapped as a return, so "v * 2" becomes "return v * 2;". The test is a plain
    // substring search.
    const std::string body = op.find("return") != std::string::npos ? op : "return " + op + ";";
    sources.push_back(std::string(kImports) +
                      "export default async function main(input) {\n  const v = input.v;\n  " + body +
                      "\n}");
    for (const auto& [kind, value] : kinds) {
      json input = json::object();
      // json() and nullptr are both json null, so the kind's name tells them apart: "null" stores
      // v as null, while "missing" leaves v out and input.v reads as undefined in both node and
      // the engine.
      if (!value.is_null() || kind == "null") input["v"] = value;
      rows.push_back({sources.back(), json::array({input})});
    }
  }
  // One node line per row, all from a single process. The sizes must match before the
  // operation-major indexing below.
  const std::vector<json> expected = node_results(rows);
  ASSERT_EQ(expected.size(), rows.size());
  // The operation's own line, never the line that reads the input.
  const std::regex place(R"(src/main\.ts:[4-6]:\d+)");
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto compiled = compile(sources[i]);
    // A compile-time refusal is accepted for every kind of the operation at once, provided the
    // message names a place on the operation's own lines. None of that operation's rows are run.
    if (!compiled) {
      const std::string error = compiled.error().message().value_or("");
      EXPECT_TRUE(std::regex_search(error, place)) << operations[i] << ": " << error;
      continue;
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      // want and the row's arguments share the index i * kinds.size() + k; for example operation 2
      // with kind 3 uses row 2 * 15 + 3 = 33.
      const json& want = expected[i * kinds.size() + k];
      // Sync is off, since hundreds of small programs run here and each one's result, not its
      // checkpoints, is what is compared.
      const Outcome outcome = run(*adapter_, *compiled, rows[i * kinds.size() + k][1], {}, Sync::off);
      const std::string what = operations[i] + " of " + kinds[k].first;
      // A completed run must match node's line exactly. An undefined result, which to_json turns
      // into the marker string, is compared as {}, which is what JSON.stringify makes of {value:
      // undefined}.
      if (outcome.status == "completed") {
        const json got = outcome.result == "<undefined>" ? json::object() : json{{"value", outcome.result}};
        EXPECT_EQ(got, want) << what;
      } else {
        // A run that did not complete must be a program failure, never a host error or any other
        // status.
        EXPECT_EQ(outcome.status, "failed") << what;
        // A failure passes when its message equals what node threw. Otherwise the message must
        // name a place on the operation's lines, so the engine may refuse where node gives a
        // value, but only at the operation itself.
        if (want == json{{"thrown", outcome.result}}) continue;
        EXPECT_TRUE(std::regex_search(outcome.result.get<std::string>(), place))
            << what << ": " << outcome.result.dump() << " (node: " << want.dump() << ")";
      }
    }
  }
}

// Two doubles as JSON for node: a number, or the name of one JSON lacks.
json js_number(double x) {
  // JSON has no NaN, infinities or negative zero, so these travel as names. The node script maps
  // them back with Number(…) and the python script with float(…), and both read "-0" as negative
  // zero; an ordinary double such as 1.5 stays a json number.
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
  // Each pair becomes a two-element row, for example (-0.0, -1.0) becomes ["-0", -1.0] and (2,
  // inf) becomes [2.0, "Infinity"].
  for (const auto& [x, y] : pairs) rows.push_back({js_number(x), js_number(y)});
  // String(-0) in JavaScript is "0", so the node script writes negative zero explicitly with
  // Object.is. JavaScript's ** on numbers returns NaN or an infinity rather than throwing, so
  // every node line starts with n.
  const std::string node =
      "const rows = JSON.parse(require('fs').readFileSync(0, 'utf8')).map((r) => r.map(Number));\n"
      "for (const [x, y] of rows) { const v = x ** y; console.log('n' + (Object.is(v, -0) ? '-0' : String(v))); }\n";
  // Python's float ** can raise, for example ZeroDivisionError for 0.0 ** -1.0 or OverflowError
  // when the result is too large. Those lines start with e and the exception's type name, which
  // reference_number turns into no value.
  const std::string python =
      "import json, sys\n"
      "for x, y in json.load(sys.stdin):\n"
      "    x, y = float(x), float(y)\n"
      "    try:\n        print('n' + repr(x ** y))\n"
      "    except Exception as e:\n        print('e' + type(e).__name__)\n";
  // node takes its program with -e and python3 with -c; the language name is also the command that
  // command_output runs.
  const std::vector<std::string> args = {language == "node" ? "-e" : "-c", language == "node" ? node : python};
  auto output = norvane_system::paths::command_output(language, args, rows.dump());
  std::vector<std::string> lines;
  // A failed interpreter yields no lines and a recorded failure, and the test's size assertions
  // stop before those lines are read.
  if (!output || !output->status.success()) {
    ADD_FAILURE() << language << " failed: " << (output ? output->standard_error : "");
    return lines;
  }
  std::istringstream text(output->standard_output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::optional<double> reference_number(const std::string& line) {
  // Only lines starting with n hold a number; an e line from python gives no value, so the caller
  // cannot match the engine against it.
  if (!line.starts_with('n')) return std::nullopt;
  // Parsing starts right after the n. Node's String and python's repr both print enough digits to
  // round-trip, so the parsed double is exactly the one each language computed.
  return std::strtod(line.c_str() + 1, nullptr);  // also "NaN", "Infinity", "inf", "nan"
}

bool same_double(double a, double b) {
  // Equal when both are NaN of any payload, otherwise only when the bit patterns match, so 0.0 and
  // -0.0 count as different, unlike with ==.
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// `**` over edge operands and random ones, compiled and run, against node.
// The engine's powers are the C library's pow, which python3 uses too; node
// has a pow of its own that differs from it by one step in the last bit for
// some operands: there the engine must give python3's double, one step from
// node's.
TEST_F(TypeScriptCompiler, PowersGiveWhatNodeGives) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Eighteen bases covering signed zeros, ±1, halves, small integers, a third, the largest and a
  // subnormal magnitude, a tiny normal value, both infinities and NaN.
  const std::vector<double> edges = {0.0, -0.0, 1,   -1,    0.5,  -0.5,  2,     -2,     3,
                                     10,  1.0 / 3, -7, 1e308, 5e-324, 1e-300, kInf, -kInf, std::nan("")};
  std::vector<std::pair<double, double>> pairs;
  for (double x : edges) {
    // Every base is paired with each of these eighteen exponents, giving 18 × 18 = 324 edge pairs
    // before the random ones are added.
    for (double y : {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, -5.0, -1074.0, -310.0, 1.5, -1.5, 1e300, -1e300, kInf,
                     -kInf, std::nan("")}) {
      pairs.emplace_back(x, y);
    }
  }
  // A fixed seed makes the random pairs identical on every run, so any mismatch can be reproduced
  // exactly.
  std::mt19937_64 random(39);
  std::uniform_int_distribution<int> cents(-10000, 10000);
  std::uniform_int_distribution<int> scale(-40, 40);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  // 150 pairs of a non-negative base with two decimals up to 100 and an exponent between -10 and
  // 10 in steps of 0.001, for example 12.34 ** -2.5.
  for (int i = 0; i < 150; ++i) pairs.emplace_back(std::fabs(cents(random) / 100.0), cents(random) / 1000.0);
  // Each pass adds two pairs. x is in [0.5, 1) scaled by 2^-40 to 2^40, and y is in [0.5, 1)
  // scaled by 2^-5 to 2^5 after the integer division of the scale by 8. The exponent's sign
  // alternates. This adds 300 pairs, 774 in all.
  for (int i = 0; i < 150; ++i) {
    const double x = std::ldexp(unit(random), scale(random));
    const double y = std::ldexp(unit(random), scale(random) / 8);
    pairs.emplace_back(x, i % 2 == 0 ? -y : y);
    // The negated base gets a whole exponent, the rounded -8y or 8y, because a negative base with
    // a fractional exponent has no real result to compare.
    pairs.emplace_back(-x, std::round(i % 2 == 0 ? -8 * y : 8 * y));
  }
  // The program reads the pairs by index from two parallel arrays and pushes one power per loop
  // pass, so results line up with pairs by position.
  const auto compiled = compile(std::string(kImports) +
                                "export default async function main(xs: number[], ys: number[]) {\n"
                                "  const out = [];\n"
                                "  for (let i = 0; i < xs.length; i++) {\n"
                                "    out.push(xs[i] ** ys[i]);\n    await sleep(0);\n  }\n"
                                "  return out;\n}\n");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().details().back().value;
  // xs and ys are parallel: element i of each comes from pairs[i], which is also the order of the
  // reference lines from both interpreters.
  Value::Array xs, ys;
  for (const auto& [x, y] : pairs) {
    xs.push_back(Value::number(x));
    ys.push_back(Value::number(y));
  }
  // A checkpoint per pair: durability is not what is tested here.
  const auto run = nrx_host_sqlite::test::run_artifact(
      compiled->artifact_json, {Value::array(std::move(xs)), Value::array(std::move(ys))}, Sync::off, {}, "exec-1");
  // The run must complete with an array result. Otherwise the message shows the run's error text
  // or, when the drive itself failed, its display text.
  ASSERT_TRUE(run && run->result && run->result->get_if<Value::Array>())
      << (run ? run->error.value_or("no result") : run.error().display());
  const Value::Array& got = *run->result->get_if<Value::Array>();
  // The same pairs, serialised by js_number, go to both interpreters, one output line per pair in
  // order.
  const auto node = reference_powers("node", pairs);
  const auto python = reference_powers("python3", pairs);
  ASSERT_EQ(got.size(), pairs.size());
  ASSERT_EQ(node.size(), pairs.size());
  ASSERT_EQ(python.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const double engine = *got[i].get_if<Value::Number>();
    const std::optional<double> by_node = reference_number(node[i]);
    ASSERT_TRUE(by_node) << node[i];
    // A result bit-identical to node's, with any NaN equal to any NaN, passes at once.
    if (same_double(engine, *by_node)) continue;
    const std::optional<double> by_c = reference_number(python[i]);
    // Otherwise the engine must equal python3's double exactly, be finite, and lie one step from
    // node's: nextafter from the engine's value toward node's must land exactly on node's double.
    const bool one_step = std::isfinite(engine) && std::nextafter(engine, *by_node) == *by_node;
    EXPECT_TRUE(by_c && same_double(engine, *by_c) && one_step)
        << fmt::format("{} ** {}: engine {}, node {}, python3 {}", pairs[i].first, pairs[i].second, engine,
                       node[i].substr(1), python[i]);
  }
}

// Loops far longer than one stretch of the engine's budget: each runs to its
// end, the back end cutting it with yields, and gives what node gives.
TEST_F(TypeScriptCompiler, LongLoops) {
  const int numbers_n = sized(10000, 2000), lines_n = sized(1000, 200), records_n = sized(500, 100),
            side = sized(100, 40);
  json numbers = json::array();
  // Values repeat every 97 items, from -11.5 at i = 0 up to 96 × 0.37 - 11.5 = 24.02 at i = 96, so
  // the long sum mixes signs and inexact fractions.
  for (int i = 0; i < numbers_n; ++i) numbers.push_back((i % 97) * 0.37 - 11.5);
  json lines = json::array();
  for (int i = 0; i < lines_n; ++i) {
    // sku cycles through 20 names, qty through 1 to 7, and price through thirteen values from 0.99
    // up to 12 × 4.25 + 0.99 = 51.99.
    lines.push_back({{"sku", fmt::format("sku-{}", i % 20)}, {"qty", 1 + i % 7}, {"price", (i % 13) * 4.25 + 0.99}});
  }
  json records = json::array();
  // Scores depend on i × 7919 mod 211, so ids 211 apart share a score. With more than 211 records
  // the sort meets ties, and comparing the id order with node's then also checks that ties keep
  // their input order.
  for (int i = 0; i < records_n; ++i) records.push_back({{"id", i}, {"score", (i * 7919) % 211 - 100.5}});
  json amounts = json::array();
  // Amounts step by 1.005 from -333.335, a value written on a half cent, so toFixed(2) must round
  // binary doubles near halves exactly as node does.
  for (int i = 0; i < lines_n; ++i) amounts.push_back(i * 1.005 - 333.335);
  json keys = json::array();
  for (int i = 0; i < records_n; ++i) keys.push_back(i % 23 < 20 ? fmt::format("k{}", i % 23) : "missing");
  std::string prices = "const PRICES = {";
  // PRICES gets members k0 to k19 with values i × 1.25 + 0.1, for example k2: 2.6. Only the first
  // member is written without a leading comma.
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
  json rows = json::array();
  // Same protocol as LikeNode: each case's full source and arguments become one row, and all rows
  // go through one node process.
  for (const auto& c : cases) rows.push_back({std::string(kImports) + c.body, c.args});
  const std::vector<json> expected = node_results(rows);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto compiled = compile(std::string(kImports) + c.body);
    ASSERT_TRUE(compiled.has_value()) << c.name << ": " << compiled.error().message().value_or("");
    // Sync is off, as in the powers test, since these loops pass through many yields and only
    // their final value is compared.
    const Outcome outcome = run(*adapter_, *compiled, c.args, {}, Sync::off);
    // A non-completed status stops the test and dumps the error before any comparison with node.
    ASSERT_EQ(outcome.status, "completed") << c.name << ": " << outcome.result.dump();
    // Node's line for a completed program is {"value": result}, so the engine's result is wrapped
    // the same way before comparing.
    EXPECT_EQ(json({{"value", outcome.result}}), expected[i]) << c.name;
  }
}

// Everyday programs as a newcomer writes them, in testdata/typescript.
TEST_F(TypeScriptCompiler, EverydayPrograms) {
  // The programs live under the source tree named by NORVANE_SOURCE_DIR; the test stops at once
  // when that variable is unset.
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const struct {
    std::string file;
    json args;
  } cases[] = {
      {"claim_triage.js", json::array({json::parse(R"([
          {"id":"c1","kind":"auto","amount":120.5,"docs":["photo"],"policy":{"limit":1000}},
          {"id":"c2","kind":"home","amount":25000.125,"docs":["deed"],"policy":{"limit":50000}},
          {"id":"c3","kind":"health","amount":90,"docs":[]},
          {"id":"c4","kind":"travel","amount":300.456,"docs":["ticket"],"policy":{"limit":400}},
          {"id":"c5","kind":"auto","amount":800,"docs":["photo"],"policy":{"limit":700}}])")})},
      {"invoice_dunning.js", json::array({json::parse(R"([
          {"id":"i1","amount":1200,"daysLate":15,"customer":{"tier":"silver","email":"a@x.test"}},
          {"id":"i2","amount":99.99,"daysLate":40,"customer":{"tier":"bronze","email":"b@x.test"}},
          {"id":"i3","amount":0,"daysLate":3,"customer":{"tier":"gold","email":"c@x.test"}},
          {"id":"i4","amount":10,"daysLate":8},
          {"id":"i5","amount":10.005,"daysLate":8,"customer":{"tier":"new","email":"e@x.test"}}])")})},
  };
  json rows = json::array();
  std::vector<std::string> sources;
  for (const auto& c : cases) {
    // The path is the source root joined with the test data directory and the case's file name.
    std::ifstream in(fs::path(root) / "adapters/testdata/typescript" / c.file);
    std::stringstream text;
    text << in.rdbuf();
    // The whole file text is read into a string and used unchanged, both as node's row and as the
    // compiler's input.
    sources.push_back(text.str());
    rows.push_back({sources.back(), c.args});
  }
  const std::vector<json> expected = node_results(rows);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The file keeps its own name under src, so a .js file is compiled as JavaScript, as
    // JavaScriptFiles expects.
    const auto compiled = compile(sources[i], "src/" + cases[i].file);
    ASSERT_TRUE(compiled.has_value()) << cases[i].file << ": " << compiled.error().details().back().value;
    // Runs use full sync, so each effect and event wait in these programs goes through the
    // checkpointed path.
    const Outcome outcome = run(*adapter_, *compiled, cases[i].args);
    ASSERT_EQ(outcome.status, "completed") << cases[i].file << ": " << outcome.result.dump();
    EXPECT_EQ(json({{"value", outcome.result}}), expected[i]) << cases[i].file;
  }
}

// JavaScript files are the same subset without types.
TEST_F(TypeScriptCompiler, JavaScriptFiles) {
  // The same untyped program compiles under .js, .mjs and .mts. Its effect doubles its input
  // through the helper, so 21 gives 42 for each file.
  for (const std::string file : {"src/main.js", "src/main.mjs", "src/main.mts"}) {
    const auto compiled = compile(std::string(kImports) +
                                      "export default async function main(x) {\n"
                                      "  return await effect('twice', (n) => n * 2, x);\n}",
                                  file);
    ASSERT_TRUE(compiled.has_value()) << file << ": " << compiled.error().message().value_or("");
    EXPECT_EQ(run(*adapter_, *compiled, json::array({21})).result, 42) << file;
  }
  const auto typed =
      compile("export default async function main(x: number) { return x; }", "src/main.js");
  ASSERT_FALSE(typed.has_value());
  EXPECT_TRUE(typed.error().message().value_or("").starts_with("src/main.js:1:"))
      << typed.error().message().value_or("");
}

// Each effect's callback travels as plain JavaScript that runs alone; its
// id is stable across compiles and tells callbacks apart.
TEST_F(TypeScriptCompiler, EffectEntries) {
  // The first callback uses an optional parameter, a return type, a non-null assertion, `as` and
  // `satisfies`. The expected source shows all of them erased while the rest of the text, spacing
  // included, stays.
  const std::string source =
      std::string(kImports) +
      "export default async function main() {\n"
      "  const a = await effect('a', async (input?: { n: number }): Promise<number> => {\n"
      "    const n = input!.n as number;\n"
      "    return n satisfies number;\n  });\n"
      "  const b = await effect('b', function () { return 'b'; });\n"
      "  return [a, b];\n}";
  // Two compiles of the same text and one under another program id, for comparing effect ids and
  // artifacts across them.
  const auto first = compile(source);
  const auto again = compile(source);
  const auto renamed = compile(source, "src/main.ts", "other");
  ASSERT_TRUE(first && again && renamed);
  // One entry per effect call, in source order, each keyed by the literal given to effect.
  ASSERT_EQ(first->effects.size(), 2u);
  EXPECT_EQ(first->effects[0].key, "a");
  // The stored source is the function literal alone, types erased, without the key or the
  // surrounding effect call.
  EXPECT_EQ(first->effects[0].source,
            "async (input) => {\n    const n = input.n;\n    return n;\n  }");
  EXPECT_EQ(first->effects[1].source, "function () { return 'b'; }");
  // An id is the same for the same text and program, differs between two callbacks of one program,
  // and differs when only the program id changes.
  EXPECT_EQ(first->effects[0].id, again->effects[0].id);
  EXPECT_NE(first->effects[0].id, first->effects[1].id);
  EXPECT_NE(first->effects[0].id, renamed->effects[0].id);
  EXPECT_EQ(first->frontend_version, "26.10.3");
  // The hash carries a "sha256:" prefix, and the artifact text is identical between the two
  // compiles of the same source.
  EXPECT_TRUE(first->artifact_hash.starts_with("sha256:"));
  EXPECT_EQ(first->artifact_json, again->artifact_json);

  const auto thrown =
      compile(std::string(kImports) +
              "export default async function main() {\n"
              "  return await effect('boom', () => { throw new Error('no luck'); });\n}");
  ASSERT_TRUE(thrown.has_value());
  // The callback runs in the helper with an empty input object. Its thrown Error comes back as a
  // failed expected whose last detail is the Error's message.
  const auto failed = adapter_->run_effect(thrown->effects[0], "boom", json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().details().back().value, "no luck");
}

// Lines that arrive while an effect awaits wait their turn; what an effect
// leaves failing behind it never ends the helper; the end of input does.
TEST(TypeScriptHelper, RequestsInOrder) {
  ::signal(SIGPIPE, SIG_IGN);
  // This test drives the helper directly over its pipes, with no adapter: node runs the helper
  // script, and the test writes request lines to its standard input.
  const std::vector<std::string> args = {helper_script().string()};
  auto helper = norvane_system::paths::spawn("node", args);
  ASSERT_TRUE(helper.has_value());
  // Holds bytes read past the end of the last parsed line, so a read that returns two replies at
  // once loses neither.
  std::string pending;
  // Writes the whole text in one call and asserts that nothing was left unwritten; each request is
  // one JSON value ending in a newline.
  const auto send = [&](const std::string& lines) {
    ASSERT_EQ(::write(helper->input.get(), lines.data(), lines.size()),
              static_cast<ssize_t>(lines.size()));
  };
  // Reads until pending holds a full line, parses that line and keeps the rest for the next call.
  // End of output or a read error returns the "<end of output>" marker instead of a reply.
  const auto reply = [&]() -> json {
    char buffer[4096];
    std::size_t lf;
    while ((lf = pending.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(helper->output.get(), buffer, sizeof buffer);
      if (n <= 0) return "<end of output>";
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    json parsed = json::parse(pending.substr(0, lf));
    pending.erase(0, lf + 1);
    return parsed;
  };

  // slow resolves after a 50 ms timer and fast at once. messy leaves a rejected promise that
  // nothing handles and a timer that throws after the callback has returned.
  const std::string source = std::string(kImports) +
                             "export default async function main() {\n"
                             "  const slow = await effect('slow', () => new Promise((done) => "
                             "setTimeout(() => done('slow'), 50)));\n"
                             "  const fast = await effect('fast', () => 'fast');\n"
                             "  const messy = await effect('messy', () => {\n"
                             "    Promise.reject(new Error('nobody waits for this'));\n"
                             "    setTimeout(() => { throw new Error('thrown later'); }, 0);\n"
                             "    return 'messy';\n  });\n"
                             "  return [slow, fast, messy];\n}";
  // A compile request carries an id, the op, the source, its filename and the program id. Its
  // reply must have ok set to true and list the effects with their handler ids.
  send(json{{"id", 1},
            {"op", "compile"},
            {"source", source},
            {"filename", "src/main.ts"},
            {"programId", "main"}}
           .dump() +
       "\n");
  const json compiled = reply();
  ASSERT_EQ(compiled.value("ok", false), true) << compiled.dump();
  const json& effects = compiled["effects"];
  // Builds an effect request for effects[index] by its handler id with a null input. The id ties
  // the reply to the request.
  const auto effect_line = [&](int id, int index) {
    return json{{"id", id},
                {"op", "effect"},
                {"handlerId", effects[index]["id"]},
                {"input", nullptr}}
               .dump() +
           "\n";
  };
  // Both requests are written before any reply is read. Although fast could finish first, the
  // replies must arrive as id 2 then id 3, in request order.
  send(effect_line(2, 0) + effect_line(3, 1));
  EXPECT_EQ(reply(), json::parse(R"({"id":2,"ok":true,"value":"slow"})"));
  EXPECT_EQ(reply(), json::parse(R"({"id":3,"ok":true,"value":"fast"})"));
  // After messy answers, the 100 ms pause gives its 0 ms timer time to throw and the rejection
  // time to go unhandled before the next request.
  send(effect_line(4, 2));
  EXPECT_EQ(reply(), json::parse(R"({"id":4,"ok":true,"value":"messy"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send(effect_line(5, 1));
  // A correct answer to this later request shows that those leftovers did not end the helper.
  EXPECT_EQ(reply(), json::parse(R"({"id":5,"ok":true,"value":"fast"})"));

  // Closing the helper's standard input is the signal to stop: its output then ends, and the
  // process must exit with success.
  helper->input.reset();
  EXPECT_EQ(reply(), "<end of output>");
  const auto status = helper->process.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

// Each refusal, and each way out it proposes: the rewrite it names compiles.
TEST_F(TypeScriptCompiler, Refusals) {
  const std::string sdk(kImports);
  const struct {
    std::string source;
    std::string error;  // after "src/main.ts:"
    // The rewrites the refusal proposes; each must compile. An empty list means no rewrite is
    // checked for that refusal.
    std::vector<std::string> fixes;  // the forms the message proposes
  } cases[] = {
      {"const x = 1;\n",
       "1:1: the program needs an entry: `export default async function name(input) { … }`",
       {"const x = 1;\nexport default async function main(input) { return x; }"}},
      {"export default function main() {}", "1:16: the entry function must be async",
       {"export default async function main() {}"}},
      {"import fs from 'node:fs';\nexport default async function main() {}",
       "1:16: only '@norvane/sdk' may be imported, not 'node:fs'", {}},
      {"export default async function main() {\n  var x = 1;\n  return x;\n}",
       "2:3: `var` is not supported: use `let` or `const`",
       {"export default async function main() {\n  let x = 1;\n  return x;\n}"}},
      {"export default async function main(a) {\n  if (a == 1) return;\n}",
       "2:7: `==` is not supported: use `===`",
       {"export default async function main(a) {\n  if (a === 1) return;\n}"}},
      {"export default async function main(a) {\n  return a.sort();\n}",
       "2:10: `.sort()` without a comparison function orders the elements as strings, which the "
       "engine cannot compare: pass one that compares numbers, as in `.sort((a, b) => a.price - "
       "b.price)`",
       {"export default async function main(a) {\n  return a.sort((x, y) => x.price - y.price);\n}"}},
      {"export default async function main(a) {\n  return a.sort((x, y) => x.name.localeCompare(y.name));\n}",
       "2:17: sorting by a string key is not supported: `<` and `>` compare numbers only; sort by a "
       "number, or sort in an effect of the entry function",
       {"export default async function main(a) {\n  return a.sort((x, y) => x.rank - y.rank);\n}",
        sdk + "export default async function main(a) {\n"
              "  return await effect('sorted', (l) => l.sort((x, y) => x.name.localeCompare(y.name)), a);\n}"}},
      {"export default async function main(a) {\n  return a.flatMap((x) => x);\n}",
       "2:12: `.flatMap(…)` is not available in programs: use a `for … of` loop, or compute it in an "
       "effect of the entry function",
       {"export default async function main(a) {\n  const out = [];\n"
        "  for (const x of a) for (const y of x) out.push(y);\n  return out;\n}",
        sdk + "export default async function main(a) {\n  return await effect('flat', (l) => l.flatMap((x) => x), a);\n}"}},
      {"export default async function main(a) {\n  return a.map(async (x) => x);\n}",
       "2:16: the function given to `.map` must not be async: its results would be promises",
       {"export default async function main(a) {\n  return a.map((x) => x);\n}"}},
      {"export default async function main(a) {\n  return a.frobnicate();\n}",
       "2:12: method calls are not supported (`.frobnicate(…)`): use a loop, or compute it in an "
       "effect of the entry function",
       {sdk + "export default async function main(a) {\n  return await effect('f', (x) => x.frobnicate(), a);\n}"}},
      {"export default async function main(a) {\n  return Math.sqrt(a);\n}",
       "2:10: `Math.sqrt` is not available in programs: the engine computes `Math.round`, `floor`, "
       "`ceil`, `trunc`, `abs`, `min` and `max`; compute it in an effect of the entry function",
       {sdk + "export default async function main(a) {\n  return await effect('sqrt', (x) => Math.sqrt(x), a);\n}"}},
      {"export default async function main(a: string) {\n  return Math.min('a', a);\n}",
       "2:19: `Math.min` compares numbers only, not text: find the least text in an effect of the "
       "entry function",
       {sdk + "export default async function main(a: string) {\n"
              "  return await effect('least', (x) => [x, 'a'].sort()[0], a);\n}"}},
      {"export default async function main(a) {\n  return Math.random() < a;\n}",
       "2:10: `Math.random` is not available: a program must give the same result each time it is "
       "replayed; draw the random number in an effect of the entry function",
       {sdk + "export default async function main(a) {\n  return (await effect('r', () => Math.random())) < a;\n}"}},
      {"export default async function main(a) {\n  return Date.now();\n}",
       "2:10: dates and clocks are not available: a program must give the same result each time it "
       "is replayed; read the time in an effect of the entry function and pass it on",
       {sdk + "export default async function main(a) {\n  return await effect('now', () => Date.now());\n}"}},
      {"export default async function main(a) {\n  return new Date(a);\n}",
       "2:10: dates and clocks are not available: a program must give the same result each time it "
       "is replayed; read the time in an effect of the entry function and pass it on",
       {sdk + "export default async function main(a) {\n"
              "  return await effect('date', (t) => new Date(t).toISOString(), a);\n}"}},
      {"export default async function main(a) {\n  const e = new Error('no order');\n}",
       "2:13: `new Error(…)` may only be thrown here, as in `throw new Error(…)`: the engine keeps an "
       "error as its message",
       {"export default async function main(a) {\n  throw new Error('no order');\n}"}},
      {"class Late extends Error {\n  code = 4;\n}\nexport default async function main() {}",
       "2:3: an error class may only have a constructor that calls `super(message)` and sets "
       "`this.name`: the engine keeps an error as its message",
       {"class Late extends Error {\n  constructor(m) {\n    super(m);\n    this.name = 'Late';\n  }\n}\n"
        "export default async function main() {}"}},
      {"class Codes extends Map {}\nexport default async function main() {}",
       "1:21: an error class may only extend `Error`, `TypeError`, `RangeError` or an error class "
       "declared above it, not `Map`; build other values with object literals and functions",
       {"class Codes extends Error {}\nexport default async function main() {}"}},
      {"export default async function main(a) {\n  try {\n    if (a) throw new Error('bad');\n  } "
       "catch (e) {\n    return `failed: ${e}`;\n  }\n}",
       "5:23: `e` may hold an error object (thrown on line 3), which the engine keeps as its message: "
       "read `e.message`, or rethrow it with `throw e`",
       {"export default async function main(a) {\n  try {\n    if (a) throw new Error('bad');\n  } "
        "catch (e) {\n    return `failed: ${e.message}`;\n  }\n}"}},
      {"function check(a) {\n  if (a > 1) throw 'too big';\n}\nexport default async function main(a) {\n"
       "  try {\n    check(a);\n  } catch (e) {\n    return e.message;\n  }\n}",
       "8:12: `e.message` reads an error's message, but this `catch` may also receive a value that is "
       "no error (thrown on line 2): throw an error there, as in `throw new Error('…')`",
       {"function check(a) {\n  if (a > 1) throw new Error('too big');\n}\nexport default async function main(a) {\n"
        "  try {\n    check(a);\n  } catch (e) {\n    return e.message;\n  }\n}"}},
      {"class Missing extends Error {}\nclass Late extends Error {}\n"
       "export default async function main(a) {\n  try {\n    if (a) throw new Missing('m');\n"
       "    throw new Late('l');\n  } catch (e) {\n    if (e instanceof Late) return 1;\n  }\n}",
       "8:9: `e instanceof Late` cannot be decided here: the engine keeps an error as its message, so "
       "this `catch` cannot tell the `Late` thrown on line 6 from the rest of what it receives; give "
       "each kind of error its own `try … catch` around the calls that throw it",
       {"class Missing extends Error {}\nclass Late extends Error {}\n"
        "export default async function main(a) {\n  try {\n    if (a) throw new Missing('m');\n"
        "  } catch (e) {\n    return 0;\n  }\n  try {\n    throw new Late('l');\n  } catch (e) {\n"
        "    if (e instanceof Late) return 1;\n  }\n}"}},
      {sdk + "class Declined extends Error {}\n"
             "export default async function main(a) {\n  try {\n"
             "    if (a) throw new Declined('no');\n    await effect('charge', () => 1);\n"
             "  } catch (e) {\n    return e instanceof Declined;\n  }\n}",
       "8:12: `e instanceof Declined` cannot be decided here: the engine keeps an error as its message, "
       "so this `catch` cannot tell what a failed effect on line 6 throws from the rest of what it "
       "receives; give each kind of error its own `try … catch` around the calls that throw it",
       {sdk + "class Declined extends Error {}\n"
              "export default async function main(a) {\n  try {\n    if (a) throw new Declined('no');\n"
              "  } catch (e) {\n    return e instanceof Declined;\n  }\n"
              "  try {\n    await effect('charge', () => 1);\n  } catch (e) {\n    return 'failed';\n  }\n}"}},
      {"export default async function main(a) {\n  return a instanceof Error;\n}",
       "2:10: `instanceof` applies only to what a `catch` received and an error class, as in "
       "`e instanceof NotFoundError`",
       {}},
      {"export default async function main(a) {\n  return new Map();\n}",
       "2:10: `new` is not supported: build values with object and array literals; compute built-in "
       "objects (dates, maps) in an effect of the entry function",
       {"export default async function main(a) {\n  return {};\n}"}},
      {"export default async function main(a) {\n  const pattern = /^x/;\n}",
       "2:19: regular expressions are not supported: the engine has no string operations but `+` and "
       "`===`; match strings in an effect of the entry function",
       {sdk + "export default async function main(a) {\n  return await effect('x', (s) => /^x/.test(s), a);\n}"}},
      {"export default async function main(a) {\n  const s = 'id-' + a;\n  return s.length;\n}",
       "3:12: strings have no `.length` in the engine: compute it in an effect of the entry function, "
       "where strings have their methods",
       {sdk + "export default async function main(a) {\n  const s = 'id-' + a;\n"
              "  return await effect('length', (t) => t.length, s);\n}"}},
      {"const RATES = { eu: [0.2, 0.1] };\nexport default async function main(a) {\n  RATES = {};\n}",
       "3:3: `RATES` is a top-level constant and cannot be assigned: copy it into a `let` inside the "
       "function (`let rates = RATES;`)",
       {"const RATES = { eu: [0.2, 0.1] };\nexport default async function main(a) {\n"
        "  let rates = RATES;\n  rates = {};\n  return rates;\n}"}},
      {sdk + "export default async function main() {\n  effect('k', () => 1);\n}",
       "3:3: `effect` must be awaited: `await effect(…)`",
       {sdk + "export default async function main() {\n  await effect('k', () => 1);\n}"}},
      {sdk + "export default async function main(k) {\n  await effect(k, () => 1);\n}",
       "3:16: the effect key must be a string literal",
       {sdk + "export default async function main(k) {\n  await effect('k', () => 1);\n}"}},
      {sdk + "const f = () => 1;\nexport default async function main() {\n  await effect('k', f);\n}",
       "4:21: the effect callback must be a function literal: `() => …` or `function () { … }`",
       {sdk + "export default async function main() {\n  await effect('k', () => 1);\n}"}},
      {"const LIMITS = [1, 2].map((x) => x);\nexport default async function main() {}",
       "1:7: a top-level constant must be a plain value (numbers, strings, booleans, null, arrays and "
       "objects of them, arithmetic, earlier constants): compute other values inside a function (the "
       "entry, or a helper that returns it)",
       {"function limits() {\n  return [1, 2].map((x) => x);\n}\n"
        "export default async function main() {\n  return limits();\n}"}},
      {"let counter = 0;\nexport default async function main() {}",
       "1:1: only imports, functions (declared, or held by a `const`), error classes, types and "
       "constants of plain values may stand at the top level",
       {"const counter = 0;\nexport default async function main() {}"}},
      {"export default async function main(a) {\n  return a[`item-${a.n}`];\n}",
       "2:10: `a` is read by a key known only at run time, and the engine reads a member only by a "
       "name the compiler can see: list its names in its type (`{ eu: number; us: number }`), give "
       "the key a type that lists its values (`'eu' | 'us'`), or read it in an effect of the entry "
       "function, which receives what you pass it",
       {"export default async function main(a: { n: number; 'item-1': string; 'item-2': string }) {\n"
        "  return a[`item-${a.n}`];\n}",
        "export default async function main(a: { n: 1 | 2; 'item-1': string; 'item-2': string }) {\n"
        "  const key: 'item-1' | 'item-2' = `item-${a.n}`;\n  return a[key];\n}",
        sdk + "export default async function main(a) {\n  return await effect('item', (x) => x[`item-${x.n}`], a);\n}"}},
      {"export default async function main(a: { rates: Record<string, number>; cur: string }) {\n"
       "  return a.rates[a.cur] * 2;\n}",
       "2:10: `a.rates` is read by a key known only at run time, and the engine reads a member only "
       "by a name the compiler can see: list its names in its type (`{ eu: number; us: number }`), "
       "give the key a type that lists its values (`'eu' | 'us'`), or read it in an effect of the "
       "entry function, which receives what you pass it",
       {"export default async function main(a: { rates: { eu: number; us: number }; cur: string }) {\n"
        "  return a.rates[a.cur] * 2;\n}",
        "export default async function main(a: { rates: Record<string, number>; cur: 'eu' | 'us' }) {\n"
        "  return a.rates[a.cur] * 2;\n}",
        sdk + "export default async function main(a: { rates: Record<string, number>; cur: string }) {\n"
              "  return (await effect<number>('rate', (x) => x.rates[x.cur], a)) * 2;\n}"}},
      {"type Row = { state: string };\nexport default async function main(rows: Row[]) {\n"
       "  const counts: Record<string, number> = {};\n"
       "  for (const r of rows) counts[r.state] = (counts[r.state] ?? 0) + 1;\n  return counts;\n}",
       "4:25: `counts` is given a member by a key known only at run time, and the engine sets a "
       "member only by a name the compiler can see: give the key a type that lists its values "
       "(`'open' | 'closed'`), or keep `{ key, value }` entries in an array and find one with "
       "`.find((e) => e.key === key)`",
       {"type Row = { state: 'open' | 'closed' };\nexport default async function main(rows: Row[]) {\n"
        "  const counts: Record<string, number> = {};\n"
        "  for (const r of rows) counts[r.state] = (counts[r.state] ?? 0) + 1;\n  return counts;\n}",
        "type Row = { state: string };\nexport default async function main(rows: Row[]) {\n"
        "  const counts: { key: string; value: number }[] = [];\n"
        "  for (const r of rows) {\n    const e = counts.find((e) => e.key === r.state);\n"
        "    if (e) e.value++;\n    else counts.push({ key: r.state, value: 1 });\n  }\n  return counts;\n}"}},
      {"export default async function main(s: string) {\n  return s[0];\n}",
       "2:10: text cannot be indexed here: the engine has no string operations but `+`, `===` and "
       "template literals; compute it in an effect of the entry function, where strings have their "
       "methods",
       {sdk + "export default async function main(s: string) {\n  return await effect('first', (t) => t[0], s);\n}"}},
      {"export default async function main(a: { qty: string; price: number }) {\n  return a.qty * a.price;\n}",
       "2:10: `*` computes with numbers only, and `a.qty` is text, which the engine cannot read as a "
       "number: make it a number before it is sent, or in an effect of the entry function (`Number(s)` "
       "there)",
       {"export default async function main(a: { qty: number; price: number }) {\n  return a.qty * a.price;\n}",
        sdk + "export default async function main(a: { qty: string; price: number }) {\n"
              "  return (await effect('qty', (s) => Number(s), a.qty)) * a.price;\n}"}},
      {"export default async function main(a: string, b: string) {\n  return a < b ? a : b;\n}",
       "2:10: `<` compares numbers only here, and `a` is text, which the engine cannot order: "
       "compare or sort text in an effect of the entry function, which receives what you pass it "
       "(`===` compares text anywhere)",
       {sdk + "export default async function main(a: string, b: string) {\n"
              "  return (await effect('before', (x) => x.a < x.b, { a, b })) ? a : b;\n}",
        "export default async function main(a: string, b: string) {\n  return a === b ? a : b;\n}"}},
      {"export default async function main(o: { id: string }) {\n  return `order ${o}`;\n}",
       "2:19: `o` is an object, which JavaScript writes as `[object Object]`: name the members to show",
       {"export default async function main(o: { id: string }) {\n  return `order ${o.id}`;\n}"}},
      {"export default async function main(s: string) {\n  let n = 0;\n  for (const ch of s) n++;\n  return n;\n}",
       "3:20: `for … of` over text walks its characters, which the engine cannot: compute it in an "
       "effect of the entry function",
       {sdk + "export default async function main(s: string) {\n"
              "  return await effect('count', (t) => [...t].length, s);\n}"}},
      {"export default async function main(o: { a: number; b: number }) {\n  let total = 0;\n"
       "  for (const v of o) total += v;\n  return total;\n}",
       "3:19: `for … of` walks arrays, and `o` is an object: loop over its names written out "
       "(`for (const k of ['a', 'b'])`) and read `o[k]`",
       {"export default async function main(o: { a: number; b: number }) {\n  let total = 0;\n"
        "  for (const k of ['a', 'b']) total += o[k];\n  return total;\n}"}},
      {"export default async function main(s: string) {\n  return [...s];\n}",
       "2:14: spreading text walks its characters, which the engine cannot: compute it in an effect "
       "of the entry function",
       {sdk + "export default async function main(s: string) {\n  return await effect('chars', (t) => [...t], s);\n}"}},
      {"export default async function main(o: { a: number }) {\n  return [...o];\n}",
       "2:14: only an array spreads into an array, and `o` is an object", {}},
      {"export default async function main(o: { a: number }) {\n  return { ...o, get b() {\n    return 1;\n  } };\n}",
       "2:18: getters and setters are not supported",
       {"export default async function main(o: { a: number }) {\n  return { ...o, b: 1 };\n}"}},
      {"export default async function main(o) {\n  return { ...o, done: true };\n}",
       "2:15: the members of `o` cannot be listed: the engine copies a member only by a name the "
       "compiler can see; list them in its type (`{ id: string; total: number }`), or write the "
       "members out (`{ id: o.id, total: o.total }`)",
       {"export default async function main(o: { id: string; total: number }) {\n"
        "  return { ...o, done: true };\n}",
        "export default async function main(o) {\n  return { id: o.id, total: o.total, done: true };\n}"}},
      {"function add(a, b) {\n  return a + b;\n}\nexport default async function main(l) {\n  return add(...l);\n}",
       "5:14: spreading (`...`) into a call is not supported: pass the elements one by one",
       {"function add(a, b) {\n  return a + b;\n}\nexport default async function main(l) {\n"
        "  return add(l[0], l[1]);\n}"}},
      {"export default async function main(a) {\n  return Number(`${a}`);\n}",
       "2:17: `Number(…)` of text is not available: the engine cannot read a number from a string; "
       "parse it in an effect of the entry function",
       {sdk + "export default async function main(a) {\n  return await effect('n', (s) => Number(s), `${a}`);\n}"}},
      {"export default async function main(a) {\n  return String(a).length;\n}",
       "2:20: strings have no `.length` in the engine: compute it in an effect of the entry function, "
       "where strings have their methods",
       {sdk + "export default async function main(a) {\n  return await effect('n', (s) => s.length, String(a));\n}"}},
      {"export default async function main(a) {\n  return a.total.toPrecision(2);\n}",
       "2:18: `.toPrecision(…)` is not available in programs: format the number in an effect of the "
       "entry function, or show it whole with a template literal",
       {sdk + "export default async function main(a) {\n"
              "  return await effect('p', (x) => x.toPrecision(2), a.total);\n}",
        "export default async function main(a) {\n  return `${a.total}`;\n}"}},
      {"export default async function main(a) {\n  return a.name.toUpperCase();\n}",
       "2:17: `.toUpperCase(…)` is not available in programs: the engine has no string operations "
       "but `+`, `===` and template literals; compute it in an effect of the entry function, where "
       "strings have their methods",
       {sdk + "export default async function main(a) {\n"
              "  return await effect('up', (s) => s.toUpperCase(), a.name);\n}"}},
      {"export default async function main(a) {\n  return a.items.findLast((x) => x);\n}",
       "2:18: `.findLast(…)` is not available in programs: use a `for … of` loop, or compute it in "
       "an effect of the entry function",
       {"export default async function main(a) {\n  let last;\n  for (const x of a.items) if (x) last = x;\n"
        "  return last;\n}"}},
      {"export default async function main(a) {\n  return a.pop();\n}",
       "2:12: `.pop(…)` is not available in programs: arrays only grow, with `push`: make the array "
       "you need with `slice` (`list.slice(1)`, `list.slice(0, -1)`) or a loop",
       {"export default async function main(a) {\n  return [a[a.length - 1], a.slice(0, -1)];\n}"}},
      {"export default async function main(a: { name: string }) {\n  return a.name.at(-1);\n}",
       "2:17: `.at(…)` is not available in programs: the engine has no string operations but `+`, "
       "`===` and template literals; compute it in an effect of the entry function, where strings "
       "have their methods",
       {sdk + "export default async function main(a: { name: string }) {\n"
              "  return await effect('last', (s) => s.at(-1), a.name);\n}"}},
      {"export default async function main(a: number[], i: string) {\n  return a.at(i);\n}",
       "2:15: `.at` computes with numbers only, and `i` is text, which the engine cannot read as a "
       "number: make it a number before it is sent, or in an effect of the entry function "
       "(`Number(s)` there)",
       {"export default async function main(a: number[], i: number) {\n  return a.at(i);\n}"}},
      {sdk + "export default async function main(user) {\n"
             "  const greeting = 'hi';\n  return await effect('k', () => `${greeting} ${user.name}`);\n}",
       "4:37: the effect callback uses `greeting` from the program: pass it as the effect input",
       {sdk + "export default async function main(user) {\n  const greeting = 'hi';\n"
              "  return await effect('k', (x) => `${x.greeting} ${x.name}`, { greeting, name: user.name });\n}"}},
      {sdk + "export default async function main() {\n  await effect('k', (a, b) => a);\n}",
       "3:25: an effect callback takes at most one parameter: the effect input",
       {sdk + "export default async function main() {\n  await effect('k', (a) => a);\n}"}},
      {sdk + "export default async function main() {\n"
             "  await effect('k', () => 1);\n  await effect('k', () => 2);\n}",
       "4:21: effect `k` already has another callback (line 3)",
       {sdk + "export default async function main() {\n"
              "  await effect('k', () => 1);\n  await effect('k2', () => 2);\n}"}},
      {sdk + "async function helper() {\n  await sleep(1);\n}\n"
             "export default async function main() {\n  await helper();\n}",
       "3:3: `sleep` is a durable operation: it may only run in the entry function",
       {sdk + "export default async function main() {\n  await sleep(1);\n}"}},
      {sdk + "export default async function main() {\n"
             "  await Promise.all([effect('a', () => 1), 5]);\n}",
       "3:44: `Promise.all` may only hold effect, sleep, sleepUntil, waitForEvent and invoke "
       "calls",
       {sdk + "export default async function main() {\n"
              "  return [...(await Promise.all([effect('a', () => 1)])), 5];\n}"}},
      {"export default async function main() {\n  return 1 +;\n}", "2:13: Unexpected token", {}},
      {"class A {}\nexport default async function main() {}",
       "1:1: classes are not supported: use object literals and functions (an error class extends "
       "`Error`)",
       {"function makeA() {\n  return {};\n}\nexport default async function main() {\n  return makeA();\n}"}},
      {"export default async function main() {\n  class Late extends Error {}\n}",
       "2:3: declare error classes at the top level",
       {"class Late extends Error {}\nexport default async function main() {\n  throw new Late('l');\n}"}},
      {"export default async function main(a) {\n  try {\n    if (a) throw new Error('bad');\n"
       "    throw 'worse';\n  } catch (e) {\n    return `failed: ${e}`;\n  }\n}",
       "6:23: `e` may hold an error object (thrown on line 3), which the engine keeps as its message, or "
       "a value that is no error (thrown on line 4): throw an error there too, as in `throw new "
       "Error('…')`, and read `e.message`",
       {"export default async function main(a) {\n  try {\n    if (a) throw new Error('bad');\n"
        "    throw new Error('worse');\n  } catch (e) {\n    return `failed: ${e.message}`;\n  }\n}"}},
      {"export default async function main(a) {\n  try {\n    if (a) throw new Error('bad');\n"
       "    throw 'worse';\n  } catch ({ message }) {\n    return message;\n  }\n}",
       "5:12: the caught value may hold an error object (thrown on line 3), which the engine keeps as its "
       "message, or a value that is no error (thrown on line 4): throw an error there too, as in `throw "
       "new Error('…')`, and name it, as in `catch (e)`, and read `e.message`",
       {"export default async function main(a) {\n  try {\n    if (a) throw new Error('bad');\n"
        "    throw new Error('worse');\n  } catch (e) {\n    return e.message;\n  }\n}"}},
      {sdk + "export default async function main(ids) {\n  const out = [];\n"
             "  for (const id of ids) out.push(await effect('load', (i) => i, id));\n}",
       "4:34: `load` is called in a loop with an input that changes on each pass; an effect runs "
       "once per execution with one input: call it once with the whole list and loop over its "
       "result",
       {sdk + "export default async function main(ids) {\n  const out = [];\n"
              "  const all = await effect('load', (l) => l.map((i) => i), ids);\n"
              "  for (const x of all) out.push(x);\n  return out;\n}"}},
      {"export default async function main() {\n  return main;\n}",
       "2:10: the entry function cannot be called from the program", {}},
      {"export default async function main(o) {\n  let t = 0;\n  for (const k in o) t += o[k];\n  return t;\n}",
       "3:3: `for … in` is not supported: the engine cannot list an object's keys; loop over the names "
       "written out, as in `for (const k of ['a', 'b'])`, and read `o[k]`",
       {"export default async function main(o) {\n  let t = 0;\n  for (const k of ['a', 'b']) t += o[k];\n"
        "  return t;\n}"}},
      {sdk + "export default async function main() {\n  const f = effect;\n  return 1;\n}",
       "3:13: `effect` is a durable operation: call it with `await effect(…)`",
       {sdk + "export default async function main() {\n  const f = await effect('k', () => 1);\n  return f;\n}"}},
      {"import sdk from '@norvane/sdk';\nexport default async function main() {\n  return 1;\n}",
       "1:8: '@norvane/sdk' has no default export: import its functions by name",
       {"import { effect } from '@norvane/sdk';\nexport default async function main() {\n  return 1;\n}"}},
      {"enum Tier {\n  Gold,\n  Silver,\n}\nexport default async function main() {\n  return Tier.Gold;\n}",
       "1:1: enums are not supported: use constants",
       {"const Tier = { Gold: 0, Silver: 1 };\nexport default async function main() {\n  return Tier.Gold;\n}"}},
      {"export default async function main() {\n  let i = 0;\n  const j = i++;\n  return j;\n}",
       "3:13: assignments and `++`/`--` are statements here: write them on their own",
       {"export default async function main() {\n  let i = 0;\n  const j = i;\n  i++;\n  return j;\n}"}},
      {"async function f() {\n  return 1;\n}\nexport default async function main() {\n  return f() + 1;\n}",
       "5:10: `f` is async: await its result",
       {"async function f() {\n  return 1;\n}\nexport default async function main() {\n  return (await f()) + 1;\n}"}},
      {sdk + "export default async function main() {\n  return await Promise.all([await effect('a', () => 1)]);\n}",
       "3:29: operations inside `Promise.all` are not awaited one by one: remove this `await`",
       {sdk + "export default async function main() {\n  return await Promise.all([effect('a', () => 1)]);\n}"}},
      {sdk + "export default async function main() {\n  return await Promise.allSettled([effect('a', () => 1)]);\n}",
       "3:16: `Promise.allSettled` is not supported: use `Promise.all` or `Promise.race`",
       {sdk + "export default async function main() {\n  return await Promise.all([effect('a', () => 1)]);\n}",
        sdk + "export default async function main() {\n  return await Promise.race([effect('a', () => 1)]);\n}"}},
      {"function f() {\n  return arguments[0];\n}\nexport default async function main() {\n  return f(1);\n}",
       "2:10: `arguments` is not supported: name the parameters",
       {"function f(a) {\n  return a;\n}\nexport default async function main() {\n  return f(1);\n}"}},
      {"class Late extends Error {}\nexport default async function main() {\n  const e = Late;\n  return 1;\n}",
       "3:13: `Late` is an error class: throw one with `throw new Late(…)`",
       {"class Late extends Error {}\nexport default async function main() {\n  throw new Late('late');\n}"}},
      {"import * as sdk from '@norvane/sdk';\nexport default async function main() {\n  const s = sdk;\n  return 1;\n}",
       "3:13: `sdk` is the '@norvane/sdk' namespace: call its functions, as in `sdk.effect(…)`",
       {"import * as sdk from '@norvane/sdk';\nexport default async function main() {\n"
        "  return await sdk.effect('k', () => 1);\n}"}},
  };
  for (const auto& c : cases) {
    const auto compiled = compile(c.source);
    ASSERT_FALSE(compiled.has_value()) << c.source;
    // Every refusal carries the same title; the details are in the message.
    EXPECT_EQ(compiled.error().title(), "Compilation failed");
    // The first refusal; any others follow on lines of their own.
    const std::string text = compiled.error().message().value_or("");
    // Only the first line of the message is compared, since other refusals of the same source may
    // follow on further lines.
    EXPECT_EQ(text.substr(0, text.find('\n')), "src/main.ts:" + c.error) << c.source;
    for (const std::string& fix : c.fixes) {
      // Each proposed rewrite is compiled on its own and must succeed. A failure prints the
      // refusal, the rewrite and the rewrite's own error.
      const auto fixed = compile(fix);
      EXPECT_TRUE(fixed.has_value()) << c.error << "\nthe way out:\n" << fix << "\n"
                                     << (fixed ? "" : fixed.error().message().value_or(""));
    }
  }

  // A refused enum or namespace is reported once, not again at each use.
  for (const std::string source :
       {"enum T {\n  A,\n}\nexport default async function main() {\n  return T.A;\n}",
        "export default async function main() {\n  enum T {\n    A,\n  }\n  return T.A;\n}",
        "namespace N {\n  export const a = 1;\n}\nexport default async function main() {\n  return N.a;\n}"}) {
    // The message for each source must be a single line: the refused enum or namespace is named
    // once, and its later uses add no refusals.
    const auto once = compile(source);
    ASSERT_FALSE(once.has_value());
    EXPECT_EQ(once.error().message().value_or("").find('\n'), std::string::npos)
        << once.error().message().value_or("");
  }

  // Every refused statement at once, in source order, at most 21 lines and a count.
  std::string many = "export default async function main(a) {\n  do {} while (a);\n";
  for (int i = 0; i < 24; ++i) many += "  var x" + std::to_string(i) + " = 1;\n";
  many += "  return a.flatMap((x) => x);\n}";
  const auto all = compile(many);
  ASSERT_FALSE(all.has_value());
  const std::string listed = all.error().message().value_or("");
  EXPECT_TRUE(listed.starts_with("src/main.ts:2:3: `do … while` is not supported: use `while`\n"
                                 "src/main.ts:3:3: `var` is not supported: use `let` or `const`\n"))
      << listed;
  EXPECT_TRUE(listed.ends_with("\nsrc/main.ts:22:3: `var` is not supported: use `let` or `const`\n"
                               "and 5 more refusals not shown"))
      << listed;

  // Functions whose one call is longer than the instruction budget (no
  // yield can go inside one) and a use of the entry: the back end's
  // refusals, all at once.
  std::string longer;
  for (const char* name : {"helper", "other"}) {
    longer += "function " + std::string(name) + "() {\n  let x = 0;\n";
    for (int i = 0; i < 80; ++i) longer += "  x = x + 1;\n";
    longer += "  return x;\n}\n";
  }
  longer += "export default async function main() {\n  if (helper() > other()) return main;\n  return 1;\n}";
  const auto budget = compile(longer);
  ASSERT_FALSE(budget.has_value());
  // The two budget places, 66:11 and 150:11, are the same spot 84 lines apart, one in each
  // function. All three refusals come from one compile.
  EXPECT_EQ(budget.error().message().value_or(""),
            "src/main.ts:66:11: 324 instructions run between two durable operations here; the engine runs at most 255\n"
            "src/main.ts:150:11: 324 instructions run between two durable operations here; the engine runs at most 255\n"
            "src/main.ts:170:34: the entry function cannot be called from the program");
}

// Inputs built to exhaust a compiler end in a refusal with a place, or compile
// in bounded time.
TEST_F(TypeScriptCompiler, AdversarialInputs) {
  // Concatenates text n times, used to build the deeply nested sources below.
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
      {"export default async function main(a) {\n  if (a) {}\n" + repeat("  else if (a) {}\n", 1000) +
           "}",
       "201:12:"},
  };
  for (const auto& c : deep) {
    const auto compiled = compile(c.source);
    // An empty place lets the source compile. Otherwise, and also when an empty-place case is
    // refused, the message must end with the nesting refusal.
    if (c.place.empty() && compiled.has_value()) continue;
    ASSERT_FALSE(compiled.has_value()) << c.source.substr(0, 80);
    const std::string error = compiled.error().message().value_or("");
    EXPECT_TRUE(error.starts_with("src/main.ts:" + c.place)) << error;
    EXPECT_TRUE(error.ends_with(": the program nests too deeply to compile: more than 200 levels; "
                                "split it into smaller functions or intermediate constants"))
        << error;
  }

  // 1 << 20 is 1048576 x's. With the 49-character start of the entry, two quotes and the closing
  // `;\n}`, the file is 1048630 bytes, the size the refusal reports at 1:1.
  const auto large = compile(entry + "'" + std::string(1 << 20, 'x') + "';\n}");
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message().value_or(""),
            "src/main.ts:1:1: the file is larger than 1 MiB (1048630 bytes); split it into modules");

  // Each finally is lowered once, not once per way out of its try.
  std::string nested = std::string(kImports) + "export default async function main(a) {\n  const log = [];\n";
  // Twenty-four nested try … finally blocks, each with a sleep in its try. The size bound is how
  // the test observes the rule above: the artifact must stay under 100000 characters.
  for (int i = 0; i < 24; ++i) {
    nested += "  try { await sleep(0); log.push(" + std::to_string(i) + "); } finally {\n";
  }
  nested += "  log.push('end');\n" + repeat("  }\n", 24) + "  return log;\n}";
  const auto finals = compile(nested);
  ASSERT_TRUE(finals.has_value()) << finals.error().message().value_or("");
  EXPECT_LT(finals->artifact_json.size(), 100'000u);
}

// The scaffold of `norvane init`, through discovery and the real programs.
TEST(TypeScriptProject, Scaffold) {
  ::signal(SIGPIPE, SIG_IGN);
  // Runs the built command's init in a fresh temporary directory through `env -C`, which changes
  // into that directory before running it. The binary comes from NORVANE_BUILD_DIR, or from ./bin
  // when the variable is unset.
  norvane_system::paths::TempDir dir;
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  const std::vector<std::string> args = {
      "-C", dir.path().string(),
      (fs::path(build != nullptr ? build : ".") / "bin" / "norvane").string(), "init"};
  const auto init = norvane_system::paths::command_output("env", args, {});
  ASSERT_TRUE(init && init->status.success()) << (init ? init->standard_error : "");

  // The generated config is loaded and its programs discovered through a registry whose only tool
  // is the node helper. Discovery compiles each program and reports its id, entry, file and
  // effects.
  auto config = norvane_cli::config::load_config(dir.path());
  ASSERT_TRUE(config.has_value());
  const Registry registry(norvane_system::paths::Tools{
      .local_runtime = {}, .node_helper = helper_script(), .rust_compiler = std::nullopt});
  auto programs = compile::discover(dir.path(), config->programs, registry);
  ASSERT_TRUE(programs.has_value()) << programs.error().details().back().value;
  ASSERT_EQ(programs->size(), 1u);
  const model::Program& program = programs->front();
  // These values follow the TypeScript layout: src/program.ts with an entry named program and a
  // single effect keyed greet.
  EXPECT_EQ(program.id, "program");
  EXPECT_EQ(program.entry, "program");
  EXPECT_EQ(program.file, "src/program.ts");
  ASSERT_EQ(program.effects.size(), 1u);
  EXPECT_EQ(program.effects[0].key, "greet");

  // The registry runs the greet effect for the "typescript" language in the helper; its callback
  // returns 'hello'.
  const auto greeting =
      registry.run_effect("typescript", program.effects[0], "greet", json::object());
  ASSERT_TRUE(greeting.has_value());
  EXPECT_EQ(**greeting, "hello");

  // The discovered artifact is run through the same run helper. Each event wait receives "ok", so
  // waitForEvent('greeted') gives from: "ok" next to greeting "hello".
  const Compiled compiled{program.artifact_json, program.artifact_hash, program.frontend_version,
                          program.effects};
  const Outcome outcome = run(*registry.find("typescript"), compiled);
  EXPECT_EQ(outcome.status, "completed");
  EXPECT_EQ(outcome.result, json::parse(R"({"from":"ok","greeting":"hello"})"));

  // After the registry shuts down, /proc is scanned for processes whose parent is this test and
  // whose name is node.
  registry.shutdown();
  // No node process of ours is left, running or unreaped.
  int children = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::string name;
    while (std::getline(status, line)) {
      // Name comes before PPid in each status file, so name is already set when the PPid line is
      // checked; a process that has gone leaves an empty stream and adds nothing.
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == ::getpid() && name == "node")
        ++children;
    }
  }
  EXPECT_EQ(children, 0);
}

}  // namespace
// One compile gives every refusal of a file, the front end's and the back
// end's: a function whose one call passes the budget, a loop in a `finally`
// where no yield can go, a `var`, a use of the entry.
TEST_F(TypeScriptCompiler, EveryRefusalInOneWave) {
  std::string source = std::string(kImports) + "function helper() {\n  let x = 0;\n";
  for (int i = 0; i < 80; ++i) source += "  x = x + 1;\n";
  source +=
      "  return x;\n}\nfunction close(xs) {\n  let total = 0;\n  try {\n    total = 1;\n  } finally {\n"
      "    for (const x of xs) total += x;\n  }\n  if (total < 0) close(xs);\n  return total;\n}\n"
      "export default async function main(xs) {\n  var s = 1;\n  const t = main;\n"
      "  return helper() + close(xs);\n}\n";
  const auto compiled = compile(source);
  ASSERT_FALSE(compiled.has_value());
  // In the order of their places, a line each.
  const std::string message = compiled.error().message().value_or("");
  // The budget refusal must stand at offset 0, first in the message. The finally-loop refusal and
  // the last two must follow in that order.
  const std::size_t budget = message.find("src/main.ts:67:11: 324 instructions run between two durable operations");
  const std::size_t loop = message.find("\nsrc/main.ts:91:5: this loop in a `finally` cannot yield");
  const std::size_t rest = message.find(
      "\nsrc/main.ts:97:3: `var` is not supported: use `let` or `const`\n"
      "src/main.ts:98:13: the entry function cannot be called from the program");
  EXPECT_TRUE(budget == 0 && loop != std::string::npos && rest > loop && rest != std::string::npos) << message;
  // Three newlines mean exactly four refusals, one per line, with no count line added.
  EXPECT_EQ(std::ranges::count(message, '\n'), 3) << message;
}

}  // namespace norvane_adapters
