// The shared helper functions, run in the engine over a table of inputs and
// compared with what node, python3 and a rustc build print for the same
// inputs (one run of each).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/test_sizes.hpp"
#include "compilers/backend/ir_text.hpp"
#include "compilers/backend/reference_run.hpp"
#include "compilers/backend/test_support.hpp"
#include "engine/core/engine.hpp"
#include "engine/host-sqlite/test_run.hpp"

namespace nrx_backend {
namespace {

using namespace ir_text;
using nrx_host_sqlite::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One helper over a list of inputs, and the same thing in each language
// (`x`, `y` the inputs; `{}` left out where the language has no such call).
struct Row {
  std::string builtin;
  double digits = -1;  // a constant second argument; -1: y is the second argument, if any
  int arity = 1;
  bool integers = false;  // the inputs are the integer list
  bool bounded = false;   // the inputs stop below 2^53 (and avoid -0 under Python, see README)
  std::string ts, py, rust;
  bool beyond_budget = false;  // a call may take more than the budget of one stretch
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"floor", -1, 1, false, false, "Math.floor(x)", "math.floor(x)", "x.floor()"},
      {"ceil", -1, 1, false, false, "Math.ceil(x)", "math.ceil(x)", "x.ceil()"},
      {"trunc", -1, 1, false, false, "Math.trunc(x)", "math.trunc(x)", "x.trunc()"},
      {"round", -1, 1, false, false, "Math.round(x)", "round(x)", "x.round()"},
      {"abs", -1, 1, false, false, "Math.abs(x)", "abs(x)", "x.abs()"},
      {"min", -1, 2, false, false, "Math.min(x, y)", "min(x, y)", "x.min(y)"},
      {"max", -1, 2, false, false, "Math.max(x, y)", "max(x, y)", "x.max(y)"},
      {"to_fixed", 2, 2, false, true, "x.toFixed(2)", "", ""},
      {"to_fixed", 3, 2, false, true, "x.toFixed(3)", "", ""},
      {"to_fixed", 0, 2, false, true, "x.toFixed(0)", "", ""},
      {"to_fixed", 2.7, 2, false, true, "x.toFixed(2.7)", "", ""},
      {"to_fixed", 9, 2, false, true, "x.toFixed(9)", "", "", true},
      {"to_fixed", 11, 2, false, true, "x.toFixed(11)", "", "", true},
      {"format_fixed", 2, 2, false, true, "", "f'{x:.2f}'", "format!(\"{:.2}\", x)"},
      {"format_fixed", 3, 2, false, true, "", "f'{x:.3f}'", "format!(\"{:.3}\", x)"},
      {"format_fixed", 0, 2, false, true, "", "f'{x:.0f}'", "format!(\"{:.0}\", x)"},
      {"format_fixed", 8, 2, false, true, "", "f'{x:.8f}'", "format!(\"{:.8}\", x)", true},
      {"format_fixed", 11, 2, false, true, "", "f'{x:.11f}'", "format!(\"{:.11}\", x)", true},
      {"round_digits", 2, 2, false, true, "Number(x.toFixed(2))", "round(x, 2)", ""},
      {"round_digits", 3, 2, false, true, "Number(x.toFixed(3))", "round(x, 3)", ""},
      {"round_digits", 0, 2, false, true, "Number(x.toFixed(0))", "round(x, 0)", ""},
      {"round_digits", 2, 2, false, false, "Number(x.toFixed(2))", "", ""},
      {"round_digits", -1, 2, false, true, "Number(x.toFixed(y))", "", ""},
      {"int_to_string", -1, 1, false, false, "String(x)", "", ""},
      {"int_to_string", -1, 1, true, false, "", "str(int(x))", "format!(\"{}\", x as i64)"},
  };
  return all;
}

struct Inputs {
  std::vector<double> xs, ys;
};

// Random inputs of each kind, beside the fixed ones.
constexpr int kRandom = nrx_base::test::sized(120, 30);

// Ties, binary-inexact decimals, signed zeros, the specials, the neighbours
// of 2^52 and 2^53, and random decimals of 2 and 3 places.
Inputs inputs(const Row& row, std::string_view lang) {
  bool python = lang == "py";
  bool integers = row.integers, bounded = row.bounded;
  Inputs out;
  std::mt19937_64 random(33);
  if (!integers && !bounded) {
    // Pairs for min and max: the signed zeros and NaN on either side, equals.
    for (auto [x, y] : std::vector<std::pair<double, double>>{
             {0.0, -0.0}, {-0.0, 0.0}, {-0.0, -0.0}, {kNaN, 1}, {1, kNaN}, {2, 2}, {-1, 1}}) {
      out.xs.push_back(x);
      out.ys.push_back(y);
    }
  }
  if (integers) {
    out.xs.insert(out.xs.end(), {0, 1, -1, 7, 10, 99, 100, -100, 123456789012345, -987654321098765, 9007199254740992,
              -9007199254740992, 9007199254740991});
    std::uniform_int_distribution<std::int64_t> any(-9007199254740991, 9007199254740991);
    std::uniform_int_distribution<std::int64_t> small(-100000, 100000);
    for (int i = 0; i < kRandom / 2; ++i) out.xs.push_back(static_cast<double>(any(random)));
    for (int i = 0; i < kRandom / 2; ++i) out.xs.push_back(static_cast<double>(small(random)));
  } else {
    out.xs.insert(out.xs.end(), {0.015, 1.005, 2.675, 0.5, 1.5, 2.5, -0.5, -1.5, -2.5, -0.4, 0.49999999999999994,
              -0.49999999999999994, 0.125, 0.375, -0.125, 0.045, 1.45, -0.001, 0.0005, 0.9999, 9.9995,
              123456.785, 1234567.891, -1234567.891, 4503599627370495.5, std::nextafter(4503599627370496.0, 0),
              4503599627370497.0, 9007199254740991.0, 1e-320, 5e-324, 0.1, 0.7, 3.0, -3.0, 0});
    if (!(bounded && python)) out.xs.push_back(-0.0);
    if (!bounded) {
      for (double big : {9007199254740992.0, 1e21, -1e21, 1e300, -1.7976931348623157e308}) out.xs.push_back(big);
    }
    for (double special : {kNaN, kInf, -kInf}) out.xs.push_back(special);
    std::uniform_int_distribution<std::int64_t> cents(-10'000'000'000, 10'000'000'000);
    for (int i = 0; i < kRandom; ++i) out.xs.push_back(static_cast<double>(cents(random)) / 1000);
    for (int i = 0; i < kRandom; ++i) out.xs.push_back(static_cast<double>(cents(random) / 100) / 10000);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    for (int i = 0; i < kRandom * 2 / 3; ++i) out.xs.push_back(real(random));
  }
  std::erase_if(out.xs, [&](double x) {
    double a = std::fabs(x);
    // Where the engine writes a number as JavaScript does.
    if (row.builtin == "int_to_string" && !python && !integers) {
      return x != 0 && std::isfinite(x) && (a >= 1e21 || a < 1e-6);
    }
    // About 12 instructions a digit (helpers.cpp): Python's formatting of
    // more than 5 integer digits does not fit the budget beside this loop.
    if (row.builtin == "format_fixed" && python && !row.beyond_budget) return a >= 1e5;
    if (row.builtin == "int_to_string" && python) return a >= 1e15;
    // Debian 12's rustc (1.63) writes 0.5 as "1" at precision 0, unlike
    // its own 1.5 -> "2", 2.5 -> "2" and later releases' "0".
    if (row.builtin == "format_fixed" && lang == "rust" && row.digits == 0) return a == 0.5;
    return false;
  });
  for (std::size_t i = out.ys.size(); i < out.xs.size(); ++i) out.ys.push_back(out.xs[(i * 7 + 3) % out.xs.size()]);
  return out;
}

std::string literal(double x, std::string_view lang) {
  if (auto special = reference::special_literal(x, lang)) return *special;
  std::string text = fmt::format("{:.17g}", x);
  if (lang != "ts" && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string list(const std::vector<double>& xs, std::string_view lang) {
  std::vector<std::string> items;
  for (double x : xs) items.push_back(literal(x, lang));
  return join(items);
}

// Each language prints one line per result: `n` and a number, `s` and a
// string, `e` and the error it raised.
std::string reference_program(std::string_view lang, const std::vector<const Row*>& used) {
  std::string out;
  if (lang == "ts") {
    out += "function show(f) { try { const v = f(); if (typeof v === 'string') console.log('s' + v);\n"
           "  else console.log('n' + (Object.is(v, -0) ? '-0' : String(v))); }\n"
           "  catch (e) { console.log('e' + e.name + ': ' + e.message); } }\n";
  } else if (lang == "py") {
    out += "import math\ndef show(f):\n  try:\n    v = f()\n    print(('s' + v) if isinstance(v, str) else ('n' + repr(v)))\n"
           "  except Exception as e:\n    print('e' + type(e).__name__ + ': ' + str(e))\n";
  } else {
    out += "fn main() {\n";
  }
  for (const Row* row : used) {
    const std::string& call = lang == "ts" ? row->ts : lang == "py" ? row->py : row->rust;
    Inputs in = inputs(*row, lang);
    if (lang == "ts") {
      out += fmt::format("{{ const xs = [{}]; const ys = [{}]; xs.forEach((x, i) => {{ const y = ys[i]; show(() => {}); }}); }}\n",
                         list(in.xs, lang), list(in.ys, lang), call);
    } else if (lang == "py") {
      out += fmt::format("for x, y in zip([{}], [{}]):\n  show(lambda: {})\n", list(in.xs, lang), list(in.ys, lang), call);
    } else {
      std::string show = row->builtin == "format_fixed" || row->builtin == "int_to_string"
                             ? "println!(\"s{}\", r)"
                             : "println!(\"n{:?}\", r)";
      out += fmt::format("  {{ let xs: [f64; {}] = [{}]; let ys: [f64; {}] = [{}];\n"
                         "    for i in 0..xs.len() {{ let x = xs[i]; let y = ys[i]; let _ = y; let r = {}; {}; }} }}\n",
                         in.xs.size(), list(in.xs, lang), in.ys.size(), list(in.ys, lang), call, show);
    }
  }
  if (lang == "rust") out += "}\n";
  return out;
}

std::string engine_line(const Value& value) {
  if (auto* text = value.get_if<std::string>()) return "s" + *text;
  if (auto* number = value.get_if<double>()) return fmt::format("n{}", *number);
  if (auto* thrown = value.get_if<Value::Array>(); thrown && thrown->size() == 1) {
    if (auto* text = (*thrown)[0].get_if<std::string>()) return "e" + *text;
  }
  return "?";
}

// Calls the helper on each input, with a fresh budget for each call.
std::string row_program(const Row& row, std::string_view semantics) {
  const Text x = var(3), xs = var(1), ys = var(2), out = var(4), i = var(5), e = var(6);
  std::vector<Text> args{x};
  if (row.arity == 2) args.push_back(row.digits >= 0 ? num(row.digits) : index(ys, i));
  Text call = builtin(row.builtin, args);
  return program({1, 2},
                 {declare(4, arr({})), declare(5, num(0)),
                  for_each(3, true, xs,
                           {try_({push(out, call)}, std::vector{push(out, arr({e}))}, 6), expr(sleep(num(0))),
                            assign(i, num(1), "add")}),
                  ret(out)},
                 semantics);
}

std::vector<std::string> result_lines(const Value::Array& results) {
  std::vector<std::string> out;
  for (const Value& item : results) out.push_back(engine_line(item));
  return out;
}

// The run in the engine alone, with a budget no helper call reaches (its
// checkpoints confirmed, its sleeps woken at once): what the helper
// computes, whatever the budget of a stretch.
std::vector<std::string> unbounded_lines(const std::string& artifact_text, Value::Array xs, Value::Array ys) {
  using nrx_core::engine::EngineOutcome;
  using nrx_core::protocol::HostRequest;
  using nrx_core::protocol::HostResponse;
  auto artifact = nrx_ir::encode::decode_artifact(artifact_text);
  if (!artifact) {
    ADD_FAILURE() << artifact.error().display();
    return {};
  }
  auto engine = nrx_core::engine::Engine::start_with_args(std::move(*artifact), "e1", nrx_ir::EngineCaps::current(),
                                                          {Value::array(std::move(xs)), Value::array(std::move(ys))});
  if (!engine) {
    ADD_FAILURE() << engine.error().display();
    return {};
  }
  for (;;) {
    EngineOutcome outcome = engine->run_until_host(1u << 30);
    std::optional<HostResponse> answer;
    if (const auto* request = outcome.get_if<EngineOutcome::Request>()) {
      if (const auto* persist = request->request.get_if<HostRequest::PersistCheckpoint>()) {
        answer = HostResponse::persist_confirmed(persist->revision);
      } else if (request->request.get_if<HostRequest::RegisterTimer>()) {
        answer = HostResponse::ack();
      }
    } else if (outcome.get_if<EngineOutcome::Suspended>()) {
      answer = HostResponse::timer_fired();
    }
    if (answer && engine->apply_host_response(std::move(*answer))) continue;
    const auto* completed = outcome.get_if<EngineOutcome::Completed>();
    if (!completed || !completed->value.get_if<Value::Array>()) {
      ADD_FAILURE() << "the run did not complete with a list";
      return {};
    }
    return result_lines(*completed->value.get_if<Value::Array>());
  }
}

std::vector<std::string> engine_lines(const Row& row, std::string_view semantics, const Inputs& in) {
  std::string artifact = test::compiled(row_program(row, semantics));
  if (artifact.empty()) return {};
  Value::Array xs, ys;
  for (double x : in.xs) xs.push_back(Value::number(x));
  for (double y : in.ys) ys.push_back(Value::number(y));
  if (row.beyond_budget) return unbounded_lines(artifact, std::move(xs), std::move(ys));
  // A checkpoint per call: durability is not what is tested here.
  auto run = nrx_host_sqlite::test::run_artifact(artifact, {Value::array(std::move(xs)), Value::array(std::move(ys))},
                                                 nrx_host_sqlite::test::Sync::off);
  return result_lines(test::completed_list(run, row.builtin));
}

// Each input's call, as a failure names it.
std::vector<std::string> calls(const Row& row, std::string_view lang, const Inputs& in) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < in.xs.size(); ++k) {
    std::string second = row.digits >= 0 ? fmt::format("{}", row.digits) : literal(in.ys[k], lang);
    out.push_back(fmt::format("{}({}{})", row.builtin, literal(in.xs[k], lang), row.arity == 2 ? ", " + second : ""));
  }
  return out;
}

void compare(std::string_view lang, std::string_view semantics) {
  std::vector<const Row*> used;
  for (const Row& row : rows()) {
    if (!(lang == "ts" ? row.ts : lang == "py" ? row.py : row.rust).empty()) used.push_back(&row);
  }
  auto language = reference::reference_output(lang, reference_program(lang, used));
  if (!language) GTEST_SKIP() << "no " << reference::tool_of(lang) << " here";
  std::vector<reference::EngineLines> engine;
  for (const Row* row : used) {
    Inputs in = inputs(*row, lang);
    engine.push_back({engine_lines(*row, semantics, in), calls(*row, lang, in)});
  }
  reference::expect_same_lines(engine, *language);
}

TEST(Builtins, TypeScriptAgreesWithNode) { compare("ts", "ts.subset.v1"); }
TEST(Builtins, PythonAgreesWithPython) { compare("py", "py.subset.v1"); }
TEST(Builtins, RustAgreesWithRustc) { compare("rust", "rust.subset.v1"); }

}  // namespace
}  // namespace nrx_backend
