// The shared helpers that walk a list, run in the engine over a table of
// cases and compared with what node, python3 and a rustc build print for
// the same cases (one run of each language). Each case runs twice: brought
// into the entry function as the loop it is, and called as a function from
// a closure kept in a list.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "compilers/backend/ir_text.hpp"
#include "compilers/backend/reference_run.hpp"
#include "compilers/backend/test_support.hpp"
#include "engine/host-sqlite/test_run.hpp"

namespace nrx_backend {
namespace {

using namespace ir_text;
using nrx_host_sqlite::Value;

// Used both as a list item and as an argument, to compare how each language treats NaN in
// searches, slices and min or max.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An argument of a case: a number, a string, a list of either, or absent
// (undefined in TypeScript, None in Python, an open side in Rust).
struct Arg {
  // Absent is the default kind, so absent() is just a value-initialized Arg.
  enum class Kind { Number, Text, Absent, Numbers, Texts } kind = Kind::Absent;
  double number = 0;
  std::string text;
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

// Each maker fills only the member that matches its kind.
Arg number(double x) { return {Arg::Kind::Number, x, {}, {}, {}}; }
Arg text(std::string s) { return {Arg::Kind::Text, 0, std::move(s), {}, {}}; }
Arg absent() { return {}; }
Arg numbers(std::vector<double> xs) { return {Arg::Kind::Numbers, 0, {}, std::move(xs), {}}; }
Arg texts(std::vector<std::string> xs) { return {Arg::Kind::Texts, 0, {}, {}, std::move(xs)}; }

// A closure passed to the helper: its core IR, its parameters numbered from
// the binding given, and the language's own text.
struct Closure {
  // Given the first free binding number, returns the closure's IR; kNoKey ignores it and returns
  // null.
  std::function<Text(int)> ir;
  std::string ts, py, rust;
};

// One helper over its cases, and the same call in each language that has
// it: `$0` is the list, `$1` and `$2` the arguments after it, `$f` the
// closure. A row with no text for a language does not run there.
struct Row {
  std::string builtin;
  // Each inner vector is one call. row_program takes the argument count from the first case, so
  // every case in a row should have as many arguments as the first.
  std::vector<std::vector<Arg>> cases;  // the list first
  std::string ts, py, rust;
  std::optional<Closure> closure = std::nullopt;  // passed as the second argument
  // Number literals are written with an i64 suffix and no point.
  bool rust_integers = false;                     // Rust's numbers are i64, not f64
  // Numbers other than the list are written as Some(n), cut to an integer.
  bool rust_options = false;                      // Rust's arguments after the list are Option<usize>
};

// The closure texts use `*x` because Rust's iter().position passes each item by reference.
const Closure kAbove2{[](int p) { return lambda({p}, {ret(bin("gt", var(p), num(2)))}); }, "(x) => x > 2", "",
                      "|x| *x > 2.0"};
const Closure kNegated{[](int p) { return lambda({p}, {ret(un("neg", var(p)))}); }, "(x) => -x", "", ""};
const Closure kSquare{[](int p) { return lambda({p}, {ret(bin("mul", var(p), var(p)))}); }, "", "lambda x: x * x",
                      "|x| *x * *x"};
// Its IR is the null literal, passed as the second argument to mean no key; its language texts are
// empty, and no pattern that uses it contains $f.
const Closure kNoKey{[](int) { return null(); }, "", "", ""};
// Takes two parameters, bindings p and p+1, the comparator shape that sort calls.
const Closure kAscending{[](int p) { return lambda({p, p + 1}, {ret(bin("sub", var(p), var(p + 1)))}); },
                         "(a, b) => a - b", "", ""};

// Built once and kept. A helper appears in several rows when its cases suit only some languages; a
// row's empty text keeps it out of that language's run, as with the ts-only slice cases that use
// NaN and fractional bounds.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"contains",
       {{numbers({1, 2, 3}), number(2)}, {numbers({1, 2, 3}), number(4)}, {numbers({}), number(1)},
        {numbers({kNaN, 1}), number(kNaN)}, {numbers({0}), number(-0.0)}, {numbers({1, 2}), number(2.5)}},
       "$0.includes($1)", "$1 in $0", "$0.contains(&$1)"},
      {"contains", {{texts({"a", "b"}), text("b")}, {texts({"a"}), text("")}, {texts({}), text("a")}},
       "$0.includes($1)", "$1 in $0", "$0.contains(&$1)"},
      {"index_of",
       {{numbers({1, 2, 3, 2}), number(2)}, {numbers({1, 2}), number(5)}, {numbers({kNaN}), number(kNaN)},
        {numbers({5, 0}), number(-0.0)}, {numbers({}), number(0)}},
       "$0.indexOf($1)", "", "$0.iter().position(|y| *y == $1)"},
      {"find_index", {{numbers({1, 3, 5})}, {numbers({1, 2})}, {numbers({})}}, "$0.findIndex($f)", "",
       "$0.iter().position($f)", kAbove2},
      {"join",
       {{texts({"a", "b", "c"}), text(", ")}, {texts({}), text("-")}, {texts({"only"}), text("-")},
        {texts({"", ""}), text("")}},
       "$0.join($1)", "$1.join($0)", "$0.join($1)"},
      {"join", {{texts({"a", "b"}), absent()}, {numbers({1, 2.5, -3}), text("; ")}}, "$0.join($1)", "", ""},
      {"slice",
       {{numbers({1, 2, 3, 4, 5}), number(1), number(3)},
        {numbers({1, 2, 3, 4, 5}), number(-2), absent()},
        {numbers({1, 2, 3, 4, 5}), absent(), number(-1)},
        {numbers({1, 2, 3, 4, 5}), number(2.7), number(4.2)},
        {numbers({1, 2, 3, 4, 5}), number(-2.5), number(kNaN)},
        {numbers({1, 2, 3, 4, 5}), number(kNaN), number(2)},
        {numbers({1, 2, 3, 4, 5}), number(-1.0 / 0.0), number(1.0 / 0.0)},
        {numbers({1, 2, 3}), number(10), number(20)},
        {numbers({1, 2, 3}), number(3), number(1)},
        {numbers({1, 2, 3}), number(-10), number(2)},
        {numbers({1, 2, 3}), absent(), absent()}},
       "$0.slice($1, $2)", "", ""},
      {"slice",
       {{numbers({1, 2, 3, 4, 5}), number(1), number(3)},
        {numbers({1, 2, 3, 4, 5}), number(-2), absent()},
        {numbers({1, 2, 3, 4, 5}), absent(), number(-1)},
        {numbers({1, 2, 3}), number(10), number(20)},
        {numbers({1, 2, 3}), number(3), number(1)},
        {numbers({1, 2, 3}), number(-10), number(2)},
        {numbers({1, 2, 3}), absent(), absent()},
        {numbers({1, 2, 3}), number(0.5), absent()},
        {numbers({1, 2, 3}), absent(), number(kNaN)}},
       "", "$0[$1:$2]", ""},
      {"slice",
       {{numbers({1, 2, 3, 4, 5}), number(1), number(3)},
        {numbers({1, 2, 3}), number(3), absent()},
        {numbers({1, 2, 3}), absent(), number(2)},
        {numbers({1, 2, 3}), absent(), absent()},
        {numbers({1, 2, 3}), number(4), absent()},
        {numbers({1, 2, 3}), number(2), number(1)},
        {numbers({1, 2, 3}), number(1), number(5)},
        {numbers({1, 2, 3}), absent(), number(4)},
        {numbers({1, 2, 3}), number(5), number(4)}},
       "", "", "cut(&$0, $1, $2)", std::nullopt, false, true},
      {"min_of",
       {{numbers({3, 1, 2})}, {numbers({})}, {numbers({1, kNaN, 0})}, {numbers({0, -0.0})}, {numbers({-0.0, 0})}},
       "Math.min(...$0)", "", "", kNoKey},
      {"max_of",
       {{numbers({3, 1, 2})}, {numbers({})}, {numbers({kNaN, 5})}, {numbers({0, -0.0})}, {numbers({-0.0, 0})}},
       "Math.max(...$0)", "", "", kNoKey},
      {"min_of", {{numbers({3, 1, 2})}, {numbers({})}}, "Math.min(...$0.map($f))", "", "", kNegated},
      {"min_of", {{numbers({3, 1, 2, 1})}, {numbers({})}, {numbers({7})}}, "", "min($0)",
       "$0.iter().copied().min()", kNoKey, true},
      {"max_of", {{numbers({3, 1, 3, 2})}, {numbers({})}, {numbers({-1, -1})}}, "", "max($0)",
       "$0.iter().copied().max()", kNoKey, true},
      {"min_of", {{numbers({2, kNaN, 1})}, {numbers({kNaN, 2, 1})}}, "", "min($0)", "", kNoKey},
      {"max_of", {{numbers({2, kNaN, 5})}, {numbers({kNaN, 2, 5})}}, "", "max($0)", "", kNoKey},
      {"min_of", {{numbers({3, -1, 1, 2})}, {numbers({})}}, "", "min($0, key=$f)",
       "$0.iter().copied().min_by_key($f)", kSquare, true},
      {"max_of", {{numbers({3, -3, 1, -1})}, {numbers({})}}, "", "max($0, key=$f)",
       "$0.iter().copied().max_by_key($f)", kSquare, true},
      {"sum", {{numbers({1, 2, 3}), number(0)}, {numbers({0.1, 0.2, 0.3}), number(0)}, {numbers({}), number(5)}},
       "$0.reduce((a, x) => a + x, $1)", "sum($0, $1)", ""},
      {"sum", {{numbers({1, 2, 3}), number(0)}, {numbers({0.1, 0.2, 0.3}), number(0)}, {numbers({}), number(0)}},
       "", "", "$0.iter().sum::<f64>()"},
      {"sum", {{texts({"a", "b"}), text(">")}}, "$0.reduce((a, x) => a + x, $1)", "", ""},
      {"sort", {{numbers({3, 1})}, {numbers({})}, {numbers({5, -1})}},
       "$0.sort($f)", "", "", kAscending},
  };
  return all;
}

// Values that special_literal handles for the language are written its way. Otherwise {:.17g}
// round-trips the double, e.g. 0.1 becomes "0.10000000000000001". In Rust 3 becomes "3.0", or
// "3i64" for integer rows.
std::string number_literal(double x, std::string_view lang, bool integer) {
  if (auto special = reference::special_literal(x, lang)) return *special;
  std::string out = fmt::format("{:.17g}", x);
  if (x == 0 && std::signbit(x)) out = "-0";
  bool whole = out.find_first_of(".e") == std::string::npos;
  // Python indexes and Rust integers want integers; Rust floats a point.
  if (lang == "py" && whole && std::signbit(x) && x == 0) return "-0.0";
  if (lang == "rust") out += integer ? "i64" : whole ? ".0" : "";
  return out;
}

// The IR's JSON string escaping is used as the string literal for all three languages.
std::string quoted(const std::string& s) { return json_string(s); }

// `list` marks the first argument, so rust_options never wraps the list in Some.
std::string literal(const Arg& arg, std::string_view lang, const Row& row, bool list) {
  bool integer = row.rust_integers;
  switch (arg.kind) {
    case Arg::Kind::Number:
      // The cast drops any fraction, so only whole bounds keep their value in Rust rows.
      if (lang == "rust" && row.rust_options && !list) return fmt::format("Some({})", static_cast<long>(arg.number));
      return number_literal(arg.number, lang, integer);
    case Arg::Kind::Text: return quoted(arg.text);
    // Rust gets None because its arguments after the list are Options in the rows that pass absent
    // values.
    case Arg::Kind::Absent: return lang == "py" || lang == "rust" ? "None" : "undefined";
    case Arg::Kind::Numbers: {
      std::vector<std::string> items;
      for (double x : arg.numbers) items.push_back(number_literal(x, lang, integer));
      if (lang != "rust") return "[" + join(items) + "]";
      // An empty vec! gives Rust no element type, so the type is spelled out.
      if (items.empty()) return integer ? "Vec::<i64>::new()" : "Vec::<f64>::new()";
      return "vec![" + join(items) + "]";
    }
    case Arg::Kind::Texts: {
      std::vector<std::string> items;
      for (const std::string& s : arg.texts) items.push_back(quoted(s));
      if (lang != "rust") return "[" + join(items) + "]";
      // String lists become Vec<&str>, or a typed empty Vec when there are no items.
      return items.empty() ? "Vec::<&str>::new()" : "vec![" + join(items) + "]";
    }
  }
  return "";
}

// With "$0.slice($1, $2)" and the case [1,2,3], 3, 1, the ts text is "[1,2,3].slice(3, 1)". $f is
// replaced first with the closure's text in this language, then each $i with its argument.
std::string fill(std::string pattern, const std::vector<Arg>& args, std::string_view lang, const Row& row) {
  auto replace = [&](std::string_view key, const std::string& value) {
    // The search resumes past the inserted value, so a value that contains the key is not scanned
    // again.
    for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at + value.size())) {
      pattern.replace(at, key.size(), value);
    }
  };
  if (row.closure) replace("$f", lang == "ts" ? row.closure->ts : lang == "py" ? row.closure->py : row.closure->rust);
  for (std::size_t i = 0; i < args.size(); ++i) {
    replace(fmt::format("${}", i), literal(args[i], lang, row, i == 0));
  }
  return pattern;
}

// Any language other than ts or py gets the Rust text.
const std::string& call_of(const Row& row, std::string_view lang) {
  return lang == "ts" ? row.ts : lang == "py" ? row.py : row.rust;
}

// Each language prints one line per result: `n` and a number, `s` and a
// string, `b` and a boolean, `u` undefined, `z` null (None), `l` and the
// lines of a list's items between bars, `e` and the error it raised.
const char* kTsPrelude = R"(function line(v) {
  if (v === undefined) return 'u'; if (v === null) return 'z';
  if (typeof v === 'boolean') return 'b' + v; if (typeof v === 'string') return 's' + v;
  if (Array.isArray(v)) return 'l' + v.map(line).join('|');
  return 'n' + (Object.is(v, -0) ? '-0' : String(v)); }
function show(f) { try { console.log(line(f())); } catch (e) { console.log('e' + e.name + ': ' + e.message); } }
)";
// Booleans are tested before the final repr, because bool is a subclass of int in Python; there is
// no `u` line because absence is None.
const char* kPyPrelude = R"(def line(v):
  if v is None: return 'z'
  if isinstance(v, bool): return 'b' + ('true' if v else 'false')
  if isinstance(v, str): return 's' + v
  if isinstance(v, list): return 'l' + '|'.join(line(x) for x in v)
  return 'n' + repr(v)
def show(f):
  try: print(line(f()))
  except Exception as e: print('e' + type(e).__name__ + ': ' + str(e))
)";
// The silent panic hook keeps panic reports out of the output, so a panic (such as an out-of-range
// slice in cut) shows only as the `e` line that catch_unwind gives. The text opens main;
// reference_program closes it.
const char* kRustPrelude = R"(use std::panic;
trait Line { fn line(&self) -> String; }
impl Line for f64 { fn line(&self) -> String { format!("n{:?}", self) } }
impl Line for i64 { fn line(&self) -> String { format!("n{}", self) } }
impl Line for usize { fn line(&self) -> String { format!("n{}", self) } }
impl Line for bool { fn line(&self) -> String { format!("b{}", self) } }
impl Line for String { fn line(&self) -> String { format!("s{}", self) } }
impl<T: Line> Line for Option<T> { fn line(&self) -> String { match self { Some(v) => v.line(), None => "z".to_string() } } }
impl<T: Line> Line for Vec<T> {
  fn line(&self) -> String { format!("l{}", self.iter().map(|x| x.line()).collect::<Vec<_>>().join("|")) } }
fn show<T: Line, F: FnOnce() -> T + panic::UnwindSafe>(f: F) {
  match panic::catch_unwind(f) {
    Ok(v) => println!("{}", v.line()),
    Err(p) => println!("e{}", p.downcast_ref::<String>().cloned()
        .unwrap_or_else(|| p.downcast_ref::<&str>().map(|s| s.to_string()).unwrap_or_default())),
  }
}
fn cut(xs: &[f64], a: Option<usize>, b: Option<usize>) -> Vec<f64> {
  match (a, b) { (Some(a), Some(b)) => xs[a..b].to_vec(), (Some(a), None) => xs[a..].to_vec(),
                 (None, Some(b)) => xs[..b].to_vec(), (None, None) => xs[..].to_vec() } }
fn main() {
  panic::set_hook(Box::new(|_| {}));
)";

// One show call per case, row by row in `used` order, which is the order compare uses for the
// engine's lines.
std::string reference_program(std::string_view lang, const std::vector<const Row*>& used) {
  std::string out = lang == "ts" ? kTsPrelude : lang == "py" ? kPyPrelude : kRustPrelude;
  for (const Row* row : used) {
    for (const std::vector<Arg>& args : row->cases) {
      std::string call = fill(call_of(*row, lang), args, lang, *row);
      if (lang == "ts") out += "show(() => " + call + ");\n";
      if (lang == "py") out += "show(lambda: " + call + ")\n";
      // Rust's String results print through .to_string() of a &str join.
      if (lang == "rust") out += "  show(|| " + call + ");\n";
    }
  }
  // Closes the main that kRustPrelude opened.
  if (lang == "rust") out += "}\n";
  return out;
}

// Writes the engine's result in the preludes' line format. A number goes through fmt's default
// formatting, and an object with a string "thrown" member (what row_program pushes when a case
// throws) becomes an `e` line.
std::string engine_line(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Undefined: return "u";
    case Value::Kind::Null: return "z";
    case Value::Kind::Bool: return *value.get_if<bool>() ? "btrue" : "bfalse";
    case Value::Kind::String: return "s" + *value.get_if<std::string>();
    case Value::Kind::Number: return fmt::format("n{}", *value.get_if<double>());
    case Value::Kind::Array: {
      std::vector<std::string> items;
      for (const Value& item : *value.get_if<Value::Array>()) items.push_back(engine_line(item));
      std::string out = "l";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
      return out;
    }
    case Value::Kind::Object: {
      const auto& members = *value.get_if<Value::Object>();
      auto thrown = members.find("thrown");
      if (thrown != members.end() && thrown->second.get_if<std::string>()) return "e" + *thrown->second.get_if<std::string>();
      return "?";
    }
    default: return "?";
  }
}

// An absent argument is undefined for TypeScript and null for the other languages, matching None.
Value value_of(const Arg& arg, std::string_view lang) {
  switch (arg.kind) {
    case Arg::Kind::Number: return Value::number(arg.number);
    case Arg::Kind::Text: return Value::string(arg.text);
    case Arg::Kind::Absent: return lang == "ts" ? Value::undefined() : Value::null();
    case Arg::Kind::Numbers: {
      Value::Array items;
      for (double x : arg.numbers) items.push_back(Value::number(x));
      return Value::array(std::move(items));
    }
    case Arg::Kind::Texts: {
      Value::Array items;
      for (const std::string& s : arg.texts) items.push_back(Value::string(s));
      return Value::array(std::move(items));
    }
  }
  return Value::undefined();
}

// The helper's call on each case, with a fresh budget for each: brought
// into the entry, or called from a closure kept in a list, which nothing
// brings in.
std::string row_program(const Row& row, std::string_view semantics, bool brought_in) {
  // Binding 1 is the entry's parameter (the cases), 2 the results, 3 the current case, 4 the
  // caught error, and 5 the list holding the closure. Closure parameters start at 30 or 40 so they
  // stay clear of these.
  const Text cases = var(1), out = var(2), c = var(3), e = var(4), kept = var(5);
  // The call on the case in `binding`; a closure's parameters from `first`.
  auto call_on = [&](int binding, int first) {
    // The case's item 0 (the list) comes first, then the closure, then the remaining items in
    // order.
    std::vector<Text> args{index(var(binding), num(0))};
    if (row.closure) args.push_back(row.closure->ir(first));
    for (std::size_t i = 1; i < row.cases.front().size(); ++i) {
      args.push_back(index(var(binding), num(static_cast<double>(i))));
    }
    return builtin(row.builtin, args);
  };
  // Brought in, the helper runs in the loop on binding 3. Otherwise the kept closure at index 0 is
  // called with the case, and it runs the helper on its own parameter, binding 6.
  Text call = brought_in ? call_on(3, 30) : call_value(index(kept, num(0)), {c});
  // Each case's result or thrown error is pushed in turn, so a throw does not end the run. The
  // sleep(0) after each case is the yield point that gives the next case its fresh budget.
  return program({1},
                 {declare(2, arr({})), declare(5, arr({lambda({6}, {ret(call_on(6, 40))})})),
                  for_each(3, true, cases,
                           {try_({push(out, call)}, std::vector{push(out, obj({{"thrown", e}}))}, 4),
                            expr(sleep(num(0)))}),
                  ret(out)},
                 semantics);
}

// The row's line for each case, and each case's call.
reference::EngineLines engine_lines(const Row& row, std::string_view lang, bool brought_in) {
  // The call texts are filled even when compilation fails, and then returned with no lines, so the
  // lines do not match.
  reference::EngineLines out;
  for (const std::vector<Arg>& args : row.cases) {
    out.calls.push_back(fill(call_of(row, lang), args, lang, row) + (brought_in ? " brought in" : " called"));
  }
  // The semantics name comes from the language, e.g. "py.subset.v1"; document adds
  // default_when_undefined only for "ts.subset.v1".
  std::string artifact = test::compiled(row_program(row, fmt::format("{}.subset.v1", lang), brought_in));
  if (artifact.empty()) return out;
  Value::Array cases;
  for (const std::vector<Arg>& args : row.cases) {
    Value::Array one;
    for (const Arg& arg : args) one.push_back(value_of(arg, lang));
    cases.push_back(Value::array(std::move(one)));
  }
  // The program's one argument is a list of cases, each a list of argument values.
  auto run = nrx_host_sqlite::test::run_artifact(artifact, {Value::array(std::move(cases))},
                                                 nrx_host_sqlite::test::Sync::off);
  for (const Value& item : test::completed_list(run, row.builtin)) out.lines.push_back(engine_line(item));
  return out;
}

// Only rows with a call text in this language run. The test is skipped when the language's tool is
// not present, and the engine's lines for each way of running are compared with the same reference
// output.
void compare(std::string_view lang) {
  std::vector<const Row*> used;
  for (const Row& row : rows()) {
    if (!call_of(row, lang).empty()) used.push_back(&row);
  }
  auto language = reference::reference_output(lang, reference_program(lang, used));
  if (!language) GTEST_SKIP() << "no " << reference::tool_of(lang) << " here";
  for (bool brought_in : {true, false}) {
    std::vector<reference::EngineLines> engine;
    for (const Row* row : used) engine.push_back(engine_lines(*row, lang, brought_in));
    reference::expect_same_lines(engine, *language);
  }
}

// Each language is a test of its own, so a missing tool skips only that language.
TEST(ListBuiltins, TypeScriptAgreesWithNode) { compare("ts"); }
TEST(ListBuiltins, PythonAgreesWithPython) { compare("py"); }
TEST(ListBuiltins, RustAgreesWithRustc) { compare("rust"); }

}  // namespace
}  // namespace nrx_backend
