// Programs of the subset compiled and run through the real driver on a
// temporary SqliteHost; programs outside it refused at their place.
#include "compilers/rust/compiler.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/test_sizes.hpp"
#include "compilers/rust/test_values.hpp"
#include "engine/host-sqlite/test_run.hpp"
#include "system/process.hpp"

namespace nrx_rust {
namespace {

using nrx_host_sqlite::HostError;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::test::Sync;
using test::Value;

constexpr std::string_view kHead =
    "use norvane::{effect, invoke, join_all, race, sleep, wait_for_event};\n"
    "use std::time::Duration;\n"
    "pub async fn main() -> Result<String, String> {\n";

// A program whose entry holds `body`; its first line is line 4.
std::string entry(std::string_view body) {
  // The closing brace goes on a line of its own, so a body whose last line ends in a `//` comment
  // still closes the function. The body is pasted unchanged, so its own line breaks set every
  // later line number.
  return std::string(kHead) + std::string(body) + "\n}\n";
}

// Effects: "echo" answers its input, "double" twice its amount, "fail"
// fails inside the program, any other key "r-" and the key.
std::string run(const std::string& source, std::vector<Value> args = {}, Sync sync = Sync::full) {
  // Every program here is compiled as "program.rs". Refusals therefore read
  // "program.rs:line:column: …", and runtime failures that name a place contain " at program.rs:",
  // the two forms the Value-kind test accepts. The child program below is compiled on its own as
  // "child.rs".
  const auto artifact = compile(source, "program.rs");
  // A refusal becomes one string: the "refused: " prefix and the whole report, the first refusal
  // and any that follow it. A case can then compare refusals and run outcomes with one EXPECT_EQ.
  // engine_result treats any text outside "completed " and "failed: " as this kind.
  if (!artifact) return "refused: " + artifact.error().display();
  // The artifact runs through the real driver on a temporary SqliteHost. The lambda configures the
  // host before the run starts, and test::outcome turns the run into the "completed <json>" or
  // "failed: <message>" text that the cases and engine_result read.
  return test::outcome(nrx_host_sqlite::test::run_artifact(*artifact, std::move(args), sync, [](SqliteHost& host) {
    host.payload_armed = true;
    // Registers under the key "child" an artifact that returns ten times its argument, so
    // `invoke("child", 4.2)` yields 42 and `invoke("child", 1.0)` yields 10 in the group case. The
    // `*` requires that this source compiles.
    host.child_programs["child"] =
        *compile("pub async fn main(n: f64) -> Result<f64, String> { Ok(n * 10.0) }", "child.rs");
    // Each effect a program runs reaches this provider with its key and its input, which is the
    // object the harness builds from the effect closure's captures. The caller argument is not
    // used. What the provider returns becomes the awaited effect's value.
    host.set_effect_provider(
        [](std::string_view key, const Value& input,
           const nrx_host_sqlite::EffectCaller&) -> std::expected<Value, HostError> {
          // "echo" hands back its input, which shows what the harness built from the captures.
          // With amount 21.0, name "ada" and loud true, the program gets back
          // {"amount":21,"loud":true,"name":"ada"}.
          if (key == "echo") return input;
          // The answer to "fail" is this marker value. The cases that use it expect the effect to
          // fail inside the program with the error text "failed": "failed: failed" when it goes
          // through `?`, or the Err that a `match` binds.
          if (key == "fail") return Value::string("__fail__");
          // "double" needs an object input with a numeric "amount" member, since get_if and at are
          // used without checks. It reads that member as a double and returns twice its value, so
          // a capture of amount 21.0 gives 42.
          if (key == "double")
            return Value::number(*input.get_if<Value::Object>()->at("amount").get_if<double>() * 2);
          // Any other key answers the text "r-" followed by the key. So `effect("greet", …)` gives
          // "r-greet", and the effects "a" and "c" in the group case give "r-a" and ["r-c"].
          return Value::string("r-" + std::string(key));
        });
  }));
}

// One program and the exact text it must produce. Both the driver test and the refusal test use
// this type.
struct Case {
  // The label SCOPED_TRACE shows when the case fails. In RunThroughTheDriver it also selects the
  // arguments, for the one case whose name starts with "entry parameters".
  const char* name;
  // Either a whole file or the body of `main`. The loop that reads the cases decides which by
  // searching the text.
  std::string source;
  // For a run, "completed <json>" or "failed: <message>". For a refusal, the start of the report,
  // which the refusal test matches as a prefix.
  std::string expected;
};

// Compiles each case and runs it end to end, comparing the whole outcome text. The JSON's key
// order and number forms are part of what is checked: 5.0 is written 5, and 3.5 stays 3.5.
TEST(RustPrograms, RunThroughTheDriver) {
  // Traced values: in "numbers are f64" every number is an f64, so `7 / 2` gives 3.5 just like
  // `7.0 / 2.0`. `-7 % 3` keeps the dividend's sign and gives -1, and `0x10` gives 16. In
  // "closures share what they capture", `bump(2.0)` and `bump(3.0)` both add to the same `count`,
  // giving 5, and `twice(&|x| x * 3.0, 1.0)` computes 3 and then 9.
  const Case cases[] = {
      {"the scaffold's example",
       "use norvane::{effect, wait_for_event};\n\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    let greeting: String = effect(\"greet\", || String::from(\"hello\")).await?;\n"
       "    let _who: String = wait_for_event(\"greeted\").await?;\n"
       "    Ok(greeting)\n}\n",
       R"(completed "r-greet")"},
      {"numbers are f64",
       "Ok(vec![7.0 / 2.0, 7 / 2, 1 + 2 * 3, (1 + 2) * 3, -7 % 3, 1e3, 0x10, 1_000 as f64])",
       "completed [3.5,3.5,7,9,-1,1000,16,1000]"},
      {"comparisons and logic",
       "let a = 1.0;\nOk(vec![a < 2.0, a >= 2.0, a == 1.0 && !(a != 1.0), false || a > 0.5])",
       "completed [true,false,true,true]"},
      {"strings", R"(let name: String = String::from("ada");
let mut s = String::new();
s.push_str("hi ");
s += &name;
let n = 4.0;
Ok(vec![s.clone(), s + "!", n.to_string(), 3.5.to_string(), "x".to_owned(),
        format!("{} has {n} {{items}}, {0}", name), String::from("").is_empty().to_string()]))",
       R"(completed ["hi ada","hi ada!","4","3.5","x","ada has 4 {items}, ada","true"])"},
      {"shadowing and blocks", R"(let x = 1.0;
let x = x + 1.0;
let y = { let z = x * 10.0; z + 1.0 };
{ let x = 100.0; let _ = x; }
Ok(vec![x, y]))",
       "completed [2,21]"},
      {"if as statement and expression", R"(let n = 5.0;
let mut log = vec![];
if n > 3.0 { log.push("big"); } else if n > 1.0 { log.push("mid"); } else { log.push("small"); }
let kind = if n > 10.0 { "huge" } else if n > 3.0 { "big" } else { "small" };
let parity = if n % 2.0 == 0.0 { let p = "even"; p } else { "odd" };
log.push(kind);
log.push(parity);
Ok(log))",
       R"(completed ["big","big","odd"])"},
      {"loops", R"(let mut out = vec![];
let mut i = 0.0;
while i < 3.0 { i += 1.0; if i == 2.0 { continue; } out.push(i); }
loop { i -= 1.0; if i < 1.0 { break; } }
sleep(1.0).await;  // a fresh instruction budget
'outer: for a in vec![1.0, 2.0] {
    for b in &vec![10.0, 20.0] { if b == 20.0 { continue 'outer; } out.push(a * b); }
}
sleep(1.0).await;
for k in 0..2 { out.push(k); }
for k in 1..=2 { out.push(-k); }
Ok(out))",
       "completed [1,3,10,20,0,1,-1,-2]"},
      {"vectors and tuples", R"(let mut v: Vec<f64> = Vec::new();
v.push(1.0);
v.push(2.0);
v[0] = 5.0;
let pair = (v[0], "x");
let (a, b) = pair;
let mut total = 0.0;
for (p, q) in vec![(1.0, 2.0), (3.0, 4.0)] { total += p * q; }
Ok(vec![v.len(), v.is_empty(), a, b, pair.1, total, vec![3.0].len()]))",
       R"(completed [2,false,5,"x","x",14,1])"},
      {"json objects", R"(let total = 3.0;
let mut order = json!({"total": total, "items": ["a", {"n": null}], "ok": true});
order["total"] = json!(total * 2.0);
order["extra"] = json!([]);
Ok(order))",
       R"(completed {"extra":[],"items":["a",{"n":null}],"ok":true,"total":6})"},
      {"closures share what they capture", R"(let mut count = 0.0;
let mut bump = |by: f64| count += by;
bump(2.0);
bump(3.0);
let add = |a, b| a + b;
let twice = move |f: &dyn Fn(f64) -> f64, x| f(f(x));
Ok(vec![count, add(1.0, 2.0), twice(&|x| x * 3.0, 1.0)]))",
       "completed [5,3,9]"},
      {"helper functions, recursion and results",
       "use norvane::sleep;\n"
       "fn fact(n: f64) -> f64 { if n <= 1.0 { 1.0 } else { n * fact(n - 1.0) } }\n"
       "fn check(x: f64) -> Result<f64, String> {\n"
       "    if x < 0.0 { return Err(format!(\"{x} is negative\")); }\n"
       "    Ok(x)\n}\n"
       "async fn twice(x: f64) -> f64 { x * 2.0 }\n"
       "pub async fn main() -> Result<Vec<f64>, String> {\n"
       "    let f = fact;\n"
       "    Ok(vec![fact(5.0), check(2.0)?, twice(1.5).await, f(3.0)])\n}\n",
       "completed [120,2,3,6]"},
      {"Err fails the execution",
       "let x = -1.0;\nif x < 0.0 { return Err(\"negative\".into()); }\nOk(String::new())",
       "failed: negative"},
      {"Err? fails it too", "Err(\"stop\".to_string())?;\nOk(String::new())", "failed: stop"},
      {"a helper's Err is thrown through ?",
       "fn check() -> Result<f64, String> { Err(String::from(\"bad\")) }\n"
       "pub async fn main() -> Result<f64, String> { let v = check()?; Ok(v) }\n",
       "failed: bad"},
      {"Ok(()) is null", "Ok(())", "completed null"},
      {"effects get their captures by name", R"(let amount: f64 = 21.0;
let name: String = "ada".to_string();
let loud: bool = true;
let input = effect("echo", move || format!("{name} {amount} {loud}")).await?;
let doubled: f64 = effect("double", move || amount * 2.0).await?;
let plain = effect("plain", || 1.0).await?;
Ok(vec![input, json!(doubled), json!(plain)]))",
       R"(completed [{"amount":21,"loud":true,"name":"ada"},42,"r-plain"])"},
      {"a failed effect is an error the program can return",
       "effect(\"fail\", || 0.0).await?;\nOk(String::new())", "failed: failed"},
      {"sleeps, events and child programs", R"(sleep(Duration::from_secs(2)).await;
sleep(Duration::from_millis(5.0)).await?;
sleep(100.0).await;
let payload = wait_for_event("approved").await?;
let child: f64 = invoke("child", 4.2).await?;
Ok(vec![json!(payload), json!(child)]))",
       R"(completed ["ok",42])"},
      {"groups",
       R"(let (a, _, c, d) = join_all(vec![effect("a", || 1.0), sleep(Duration::from_secs(1)),
                                     wait_for_event("go"), invoke("child", 1.0)]).await?;
let first = race((sleep(Duration::from_secs(60)), effect("b", || 2.0))).await?;
let all = join_all([effect("c", || 3.0)]).await?;
Ok(vec![a, c, d, first, all]))",
       R"(completed ["r-a","ok",10,"r-b",["r-c"]])"},
      {"imports under other names",
       "use norvane::{effect as fx, wait_for_event as wait};\nuse nrx_rust_prelude::sleep as nap;\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    nap(1.0).await;\n    let v: String = fx(\"k\", || 1.0).await?;\n    Ok(v + "
       "&wait(\"e\").await?)\n}\n",
       R"(completed "r-kok")"},
      {"entry parameters are the execution's arguments",
       "#[derive(Deserialize)]\nstruct Order { total: f64 }\n"
       "pub async fn main(order: Order, factor: f64) -> Result<f64, String> {\n"
       "    Ok(order.total * factor)\n}\n",
       "completed 6"},
      {"an element past a vector's end fails the run, as Rust panics",
       "let v = vec![1.0, 2.0];\nlet x = v[1] + v[0];\nOk(v[5] + x)",
       "failed: index out of bounds: the len is 2 but the index is 5"},
      {"a Value's missing key and element read as null",
       "let o = json!({\"a\": [1.0]});\nOk(vec![o[\"b\"], o[\"a\"][3]])",
       "completed [null,null]"},
      {"constants and statics",
       "const RATE: f64 = 0.25;\nconst LIMIT: f64 = RATE * 4.0 + 1.0;\n"
       "static NAMES: [&str; 2] = [\"a\", \"b\"];\n"
       "pub async fn main() -> Result<Vec<Value>, String> {\n"
       "    let mut names = NAMES;\n    names[0] = \"c\";\n"
       "    Ok(vec![json!(RATE), json!(LIMIT), json!(names), json!(NAMES)])\n}\n",
       R"(completed [0.25,2,["c","b"],["a","b"]])"},
      {"match over literals, ranges and guards", R"(let mut out = vec![];
for n in vec![2.0, 4.0, 7.0, -3.0] {
    let label = match n {
        1.0 | 2.0 => "small",
        3.0..=5.0 => "mid",
        x if x < 0.0 => "negative",
        _ => "big",
    };
    out.push(label);
}
let s = String::from("b");
match s.as_str() { "a" => out.push("A"), "b" => { out.push("B"); } _ => {} }
Ok(out))",
       R"(completed ["small","mid","big","negative","B"])"},
      {"Option, if let and match on Some and None",
       "fn half(x: f64) -> Option<f64> { if x > 0.0 { Some(x / 2.0) } else { None } }\n"
       "fn quarter(x: f64) -> Option<f64> { let h = half(x)?; half(h) }\n"
       "pub async fn main() -> Result<Value, String> {\n"
       "    let a = half(2.0);\n    let b = half(-1.0);\n"
       "    let c = if let Some(i) = a { i + 10.0 } else { -1.0 };\n"
       "    let d = match b { Some(i) => i, None => -1.0 };\n"
       "    Ok(json!([a, b, c, d, a.is_some(), b.is_none(), b.unwrap_or(7.0), a.map(|i| i + 0.5), "
       "quarter(8.0), quarter(-8.0)]))\n}\n",
       "completed [1,null,11,-1,true,true,7,1.5,2,null]"},
      {"Result matched where it is made, ok_or and ok_or_else",
       "fn check(x: f64) -> Result<f64, String> {\n"
       "    if x < 0.0 { return Err(format!(\"{x} is negative\")); }\n    Ok(x)\n}\n"
       "fn first(v: Option<f64>) -> Result<f64, String> {\n"
       "    let x = v.ok_or(\"empty\".to_string())?;\n    Ok(x)\n}\n"
       "pub async fn main() -> Result<Value, String> {\n"
       "    let a = match check(-1.0) { Ok(v) => v.to_string(), Err(e) => e };\n"
       "    let b = match check(2.0) { Ok(v) if v > 1.0 => v, Ok(_) => 0.0, Err(_) => -1.0 };\n"
       "    let c = if let Err(e) = first(None) { e } else { String::new() };\n"
       "    let d = match first(Some(3.0)) { Ok(v) => v, Err(_) => 0.0 };\n"
       "    let e: f64 = None.ok_or_else(|| format!(\"no {}\", \"value\"))?;\n"
       "    Ok(json!([a, b, c, d, e]))\n}\n",
       R"(failed: no value)"},
      {"structs with methods",
       "#[derive(Serialize, Deserialize, Debug, Clone)]\n"
       "pub struct Line { pub price: f64, qty: f64 }\n"
       "#[derive(Serialize)]\nstruct Order { id: String, lines: Vec<Line>, total: f64 }\n"
       "impl Order {\n"
       "    fn new(id: &str) -> Self { Self { id: id.to_string(), lines: vec![], total: 0.0 } }\n"
       "    fn add(&mut self, price: f64, qty: f64) {\n"
       "        self.lines.push(Line { price, qty });\n        self.total += price * qty;\n    }\n"
       "    fn count(&self) -> f64 { self.lines.len() }\n}\n"
       "pub async fn main() -> Result<Order, String> {\n"
       "    let mut order = Order::new(\"o-1\");\n    order.add(2.5, 2.0);\n    order.add(1.0, 3.0);\n"
       "    order.total = order.total + order.count();\n    Ok(order)\n}\n",
       R"(completed {"id":"o-1","lines":[{"price":2.5,"qty":2},{"price":1,"qty":3}],"total":10})"},
      {"a panic inside a matched call is no Err: it fails the run",
       "fn pick(v: &Vec<f64>, i: f64) -> Result<f64, String> { Ok(v[i]) }\n"
       "pub async fn main() -> Result<f64, String> {\n    let v = vec![1.0];\n"
       "    let r = match pick(&v, 3.0) { Ok(x) => x, Err(_) => -1.0 };\n    Ok(r)\n}\n",
       "failed: index out of bounds: the len is 1 but the index is 3"},
      {"a helper's refusal inside a matched call is no Err either",
       "fn show(x: f64) -> Result<String, String> { Ok(format!(\"{:.2}\", x)) }\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    Ok(if let Ok(s) = show(1e300) { s } else { String::from(\"caught\") })\n}\n",
       "failed: fixed-point formatting is exact here only for numbers below 2^53 in magnitude and "
       "at most 11 digits"},
      {"an Err that ? passes on from the scrutinee's arguments leaves the function",
       "fn check(x: f64) -> Result<f64, String> {\n"
       "    if x < 0.0 { return Err(\"negative\".to_string()); }\n    Ok(x)\n}\n"
       "fn outer() -> Result<String, String> {\n"
       "    let r = match check(check(-1.0)? + 1.0) { Ok(_) => \"ok\", Err(_) => \"caught\" };\n"
       "    Ok(r.to_string())\n}\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    Ok(match outer() { Ok(s) => s, Err(e) => format!(\"outer: {}\", e) })\n}\n",
       R"(completed "outer: negative")"},
      {"a failed effect matched is its Err",
       "let r: String = match effect(\"fail\", || 0.0).await { Ok(_) => String::new(), Err(e) => e };\n"
       "Ok(r)",
       R"(completed "failed")"},
      {"integer arithmetic past 2^53 fails rather than rounds",
       "fn grow(a: i64) -> i64 { a * 3 }\n"
       "pub async fn main() -> Result<i64, String> { Ok(grow(4_000_000_000_000_000)) }\n",
       "failed: integer arithmetic is exact here only below 2^53 in magnitude"},
      {"an f64 cast past 2^53 fails rather than rounds", "let x = 1e300;\nOk((x as u64).to_string())",
       "failed: integer arithmetic is exact here only below 2^53 in magnitude"},
      {"an integer panic inside a matched call is no Err",
       "fn share(total: u32, people: u32) -> Result<u32, String> { Ok(total / people) }\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    Ok(match share(10, 0) { Ok(_) => \"ok\".to_string(), Err(e) => e })\n}\n",
       "failed: attempt to divide by zero"},
      {"a number without a precision is padded only where it has no fraction",
       "use norvane::sleep;\nfn s(x: f64) -> String { format!(\"{:>6}\", x) }\n"
       "pub async fn main() -> Result<String, String> {\n    sleep(1.0).await;\n    Ok(s(2.5))\n}\n",
       "failed: a number with a fraction is padded here only with a precision, as in `{:>8.2}`"},
      {"a loop without durable operations runs past the budget, with yields of its own",
       R"(let mut i = 0.0;
while i < 1000.0 { i += 1.0; }
Ok(i.to_string()))",
       R"(completed "1000")"},
      {"futures' join_all, by its path and imported",
       "use norvane::effect;\nuse futures::future::join_all as all;\nuse serde_json::Value;\n"
       "pub async fn main() -> Result<Value, String> {\n"
       "    let (a, b) = futures::future::join_all(vec![effect(\"a\", || 1.0), effect(\"b\", || 2.0)])"
       ".await?;\n    let c = all([effect(\"c\", || 3.0)]).await?;\n"
       "    Ok(serde_json::json!([a, b, c]))\n}\n",
       R"(completed ["r-a","r-b",["r-c"]])"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure reported below, since every case goes through the same
    // EXPECT_EQ.
    SCOPED_TRACE(c.name);
    // A case whose text contains `fn main` is taken as a whole file, so `pub async fn main`
    // matches; any other case is a body wrapped by entry(). The test is on plain text, so a body
    // that only mentioned those words inside a string would also be taken whole.
    const bool whole = c.source.find("fn main") != std::string::npos;
    // Empty for every case but one, so programs run with no arguments.
    std::vector<Value> args;
    // Only the case named "entry parameters …" gets arguments, chosen by the prefix of its name.
    if (std::string_view(c.name).starts_with("entry parameters")) {
      // An object with total 3 and the number 2. The entry binds them in order to `order` and
      // `factor`, giving 3 × 2 = 6.
      args = {Value::object({{"total", Value::number(3)}}), Value::number(2)};
    }
    // run() uses the default Sync::full. A case that stops compiling fails here, showing "refused:
    // …" with the report instead of the expected outcome.
    EXPECT_EQ(run(whole ? c.source : entry(c.source), std::move(args)), c.expected);
  }
}

// A program of the subset as rustc builds it: the same items, and the body
// of `main` in a plain function, its result printed as serde_json writes it.
struct LanguageRow {
  // The row's label. ValuesOfEveryKind points it at strings it builds, so it must point at storage
  // that outlives the row.
  const char* name;
  // Pasted unchanged into both programs: inside module row<i> for rustc, and before the engine's
  // entry.
  std::string items;  // structs, constants, helper functions
  // For rustc this fills `Result<type, String>`. engine_result ignores it, so a row that returns a
  // struct such as `Order` compares its serialised fields with the engine's Value.
  std::string type;   // the Ok type for rustc (the engine's entry returns a Value)
  // Shared by both programs. A `pause();` in it calls the empty `fn pause()` that each rustc
  // module declares, and engine_result rewrites it into a sleep.
  std::string body;
};

// Builds every row into one Rust program with Debian's cargo (offline, the
// serde crates from the packaged sources) and returns a JSON line per row:
// the Ok value, or {"err": message} for an Err or a panic's message. Empty
// when cargo cannot run.
std::vector<std::string> rust_results(const std::vector<LanguageRow>& rows) {
  namespace fs = std::filesystem;
  // The root for generated crates comes from NORVANE_BUILD_DIR when it is set. Otherwise it is a
  // relative "build" directory, resolved against the test's working directory.
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  const fs::path rows_root = fs::path(build != nullptr ? build : "build") / "rust-language-rows";
  // A package per test, as tests may run side by side; one target directory,
  // so that serde is built once.
  const std::string package = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Each test gets its own crate directory, named after the running test, so rows of different
  // tests never overwrite one another's sources. The name is used unchanged as the Cargo package
  // name.
  const fs::path dir = rows_root / package;
  // create_directories does nothing when the directories already exist, so a later run rewrites
  // the same files in place.
  fs::create_directories(dir / "src");
  // Writes the manifest through a temporary ofstream, which is closed and flushed at the end of
  // the statement, before cargo reads it. serde with derive and serde_json are the crates every
  // row module imports.
  std::ofstream(dir / "Cargo.toml") << "[package]\nname = \"" << package << "\"\nversion = \"0.1.0\"\n"
                                       "edition = \"2021\"\n[dependencies]\n"
                                       "serde = { version = \"1\", features = [\"derive\"] }\n"
                                       "serde_json = \"1\"\n";
  // Collects the row modules, one per row. The text of `main` is built in the same loop and
  // appended after them.
  std::string program;
  // A panic is the row's Err, with the panic's text.
  std::string main =
      "fn panic_text(p: Box<dyn std::any::Any + Send>) -> String {\n"
      "    p.downcast_ref::<&str>().map(|s| s.to_string())\n"
      "        .or_else(|| p.downcast_ref::<String>().cloned()).unwrap_or_default()\n}\n"
      "fn main() {\n    std::panic::set_hook(Box::new(|_| {}));\n";
  // Row i becomes module row<i> and the i-th match in main, so the i-th line that cargo prints is
  // row i's result. The callers rely on that order when they pair expected[i] with rows[i].
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each module allows unused items and float literal patterns, since rows match f64 literals
    // such as `1.0 | 2.0`. It imports serde, json and Value, and declares an empty pause(). Its
    // run() wraps the row's body in `Result<type, String>`.
    program += "#[allow(unused, illegal_floating_point_literal_pattern)]\nmod row" +
               std::to_string(i) +
               " {\nuse serde::{Deserialize, Serialize};\nuse serde_json::{json, Value};\n"
               "fn pause() {}\n" +
               rows[i].items + "\npub fn run() -> Result<" + rows[i].type + ", String> {\n" +
               rows[i].body + "\n}\n}\n";
    // Each row runs under catch_unwind, and panic_text turns a panic's payload into an Err, so a
    // panic and an Err both print as {"err": message}. The silent panic hook keeps panic messages
    // off stderr. An Ok value prints as serde_json writes it.
    main += "    match std::panic::catch_unwind(row" + std::to_string(i) +
            "::run).unwrap_or_else(|p| Err(panic_text(p))) {\n"
            "        Ok(v) => println!(\"{}\", serde_json::to_string(&v).unwrap()),\n"
            "        Err(e) => println!(\"{}\", serde_json::json!({\"err\": e})),\n    }\n";
  }
  // The text of main was left open, so its closing brace is added here, after all the row modules.
  std::ofstream(dir / "src" / "main.rs") << program << main << "}\n";
  ::signal(SIGPIPE, SIG_IGN);
  // Runs quietly and offline, with this crate's manifest and a target directory under rows_root
  // that every test shares, so dependencies built for one test are reused by the next.
  const std::vector<std::string> args = {"run", "-q", "--offline", "--manifest-path",
                                         (dir / "Cargo.toml").string(), "--target-dir",
                                         (rows_root / "target").string()};
  // The generated program reads nothing, so standard input is empty.
  const auto ran = norvane_system::paths::command_output("cargo", args, "");
  // A failure to start cargo, a compile error in any row or a nonzero exit is reported once, with
  // cargo's stderr or the launch error, and yields no lines. The callers' ASSERT_EQ on the count
  // then stops the test before any row is compared.
  if (!ran || ran->status.code() != 0) {
    ADD_FAILURE() << "cargo: " << (ran ? ran->standard_error : ran.error().message());
    return {};
  }
  // One JSON value per line, in row order.
  std::vector<std::string> lines;
  std::istringstream out(ran->standard_output);
  // Splits stdout at line breaks. serde_json::to_string and json! display both write a value on
  // one line, so a successful run yields one line per row.
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// The engine's outcome in the same form as rust_results; a row's `pause();`
// is a sleep, a fresh instruction budget.
nlohmann::json engine_result(const LanguageRow& row, Sync sync = Sync::full) {
  // Works on a copy, since the same row body is also the rustc program's source.
  std::string body = row.body;
  // Replaces every `pause();` with a one-second sleep, a durable operation that starts a fresh
  // instruction budget; 8 is the length of "pause();". Searching again from the start always ends,
  // because the inserted text contains no "pause();".
  for (std::size_t at = body.find("pause();"); at != std::string::npos; at = body.find("pause();"))
    body.replace(at, 8, "sleep(1.0).await;");
  // Builds the engine's program: sleep imported for the pauses, then the row's items, then an
  // entry returning Value whatever type rustc was given. It runs with no arguments.
  const std::string outcome = run("use norvane::sleep;\n" + row.items +
                                  "\npub async fn main() -> Result<Value, String> {\n" + body +
                                  "\n}\n", {}, sync);
  // Strips "completed " (10 characters) and parses the rest, so a completed run compares as the
  // same JSON value rustc printed.
  if (outcome.starts_with("completed ")) return nlohmann::json::parse(outcome.substr(10));
  // Strips "failed: " (8 characters) and wraps the message as {"err": …}, the shape that rustc's
  // Err and panic lines take. The two messages must then match word for word.
  if (outcome.starts_with("failed: ")) return {{"err", outcome.substr(8)}};
  // Anything else, such as a refusal, is wrapped under "engine", a key rustc's lines never carry.
  // The row then fails and shows the whole report.
  return {{"engine", outcome}};
}

// A row's body that calls `function` on each value in turn, a pause
// between calls (each helper call may take much of one budget), and
// returns the results.
std::string each(std::string_view function, const std::vector<std::string_view>& values) {
  // Builds a row body that pushes each call's result. For instance, each("r", {"0.5", "1.5"})
  // gives `let mut out = Vec::new();`, `out.push(r(0.5));`, `pause();`, `out.push(r(1.5));`,
  // `pause();` and `Ok(json!(out))`.
  std::string body = "let mut out = Vec::new();\n";
  // With an empty function name, each value must itself be a call, such as "f0(1.5)", which then
  // reads `out.push((f0(1.5)));`.
  for (const auto value : values) {
    body += "out.push(" + std::string(function) + "(" + std::string(value) + "));\npause();\n";
  }
  return body + "Ok(json!(out))";
}

// Functions whose Results and Options the rows take apart.
constexpr std::string_view kUnwrapping =
    "fn check(x: f64) -> Result<f64, String> {\n"
    "    if x < 0.0 { Err(format!(\"{} is negative\", x)) } else { Ok(x * 2.0) }\n}\n"
    "fn half(x: f64) -> Option<f64> { if x > 0.0 { Some(x / 2.0) } else { None } }\n"
    "fn wrap(x: f64) -> Result<f64, String> {\n"
    "    let v = check(x).map_err(|e| format!(\"wrapped: {}\", e))?;\n    Ok(v + 1.0)\n}\n"
    "fn halved(x: f64) -> Result<f64, String> { Ok(half(x).unwrap()) }\n"
    "fn pick(v: &Vec<f64>) -> Result<f64, String> { Ok(v[3]) }";

// Each row gives, as a JSON value, what the same program gives when rustc
// builds it.
TEST(RustPrograms, GiveWhatRustGives) {
  // The comparison needs cargo, so the test is skipped when this path does not exist.
  if (!std::filesystem::exists("/usr/bin/cargo")) GTEST_SKIP() << "Debian's cargo is not installed";
  // Traced values: in "constants of plain values", LIMIT is 0.25 × 4 + 1 = 2. In "Result: match on
  // Ok and Err", check(-1.5) yields the text "-1.5 is negative" as `a`, and check(2.0) passes the
  // guard `v > 1.0`, so `b` is 2.
  const std::vector<LanguageRow> rows = {
      {"constants of plain values",
       "const RATE: f64 = 0.25;\nconst LIMIT: f64 = RATE * 4.0 + 1.0;\n"
       "static NAMES: [&str; 2] = [\"a\", \"b\"];\nconst TIERS: &[f64] = &[10.0, 20.0];\n"
       "#[derive(Serialize)]\nstruct Plan { name: &'static str, price: f64 }\n"
       "const BASIC: Plan = Plan { name: \"basic\", price: -2.5 };",
       "Value", "Ok(json!([RATE, LIMIT, NAMES, TIERS, BASIC]))"},
      {"match over literals, ranges and guards",
       "fn label(n: f64) -> &'static str {\n    match n {\n        1.0 | 2.0 => \"small\",\n"
       "        3.0..=5.0 => \"mid\",\n        x if x < 0.0 => \"negative\",\n"
       "        _ => \"big\",\n    }\n}\n"
       "fn word(s: &str) -> f64 { match s { \"one\" => 1.0, \"two\" => 2.0, _ => 0.0 } }",
       "Value",
       "Ok(json!([label(2.0), label(4.0), label(7.0), label(-3.0), word(\"two\"), word(\"x\")]))"},
      {"Option: if let, match, ?, is_some, unwrap_or, map",
       "fn half(x: f64) -> Option<f64> { if x > 0.0 { Some(x / 2.0) } else { None } }\n"
       "fn quarter(x: f64) -> Option<f64> { let h = half(x)?; half(h) }",
       "Value",
       "let a = half(2.0);\nlet b = half(-1.0);\n"
       "let c = if let Some(i) = a { i + 10.0 } else { -1.0 };\n"
       "let d = match b { Some(i) => i, None => -1.0 };\n"
       "Ok(json!([a, b, c, d, a.is_some(), b.is_none(), b.unwrap_or(7.0), a.map(|i| i + 0.5), "
       "quarter(8.0), quarter(-8.0)]))"},
      {"Result: match on Ok and Err, ok_or",
       "fn check(x: f64) -> Result<f64, String> {\n"
       "    if x < 0.0 { return Err(format!(\"{} is negative\", x)); }\n    Ok(x)\n}\n"
       "fn first(v: Option<f64>) -> Result<f64, String> {\n"
       "    let x = v.ok_or(\"empty\".to_string())?;\n    Ok(x)\n}",
       "Value",
       "let a = match check(-1.5) { Ok(v) => v.to_string(), Err(e) => e };\n"
       "let b = match check(2.0) { Ok(v) if v > 1.0 => v, Ok(_) => 0.0, Err(_) => -1.0 };\n"
       "let c = if let Err(e) = first(None) { e } else { String::new() };\n"
       "let d = match first(Some(3.0)) { Ok(v) => v, Err(_) => 0.0 };\n"
       "Ok(json!([a, b, c, d]))"},
      {"Option: unwrap_or_else calls its closure or function for None only",
       "fn half(x: f64) -> Option<f64> { if x > 0.0 { Some(x / 2.0) } else { None } }\n"
       "fn fallback() -> f64 { 7.5 }\nconst ORIGIN: [f64; 2] = [0.0, 0.0];\n"
       "fn pair(x: f64) -> Option<[f64; 2]> { if x > 0.0 { Some([x, x]) } else { None } }",
       "Value",
       "let mut calls = 0.0;\nlet a = half(4.0).unwrap_or_else(|| { calls += 1.0; -1.0 });\n"
       "let b = half(-4.0).unwrap_or_else(|| { calls += 1.0; -1.0 });\n"
       "let c = half(-1.0).unwrap_or_else(fallback);\n"
       "let mut p = pair(-1.0).unwrap_or_else(|| ORIGIN);\np[0] = 9.0;\n"
       "let q = pair(2.0).unwrap_or_else(|| ORIGIN);\n"
       "Ok(json!([a, b, c, calls, p, q, ORIGIN]))"},
      {"an Err made by ok_or_else fails the run through ?", "", "f64",
       "let e: f64 = None.ok_or_else(|| format!(\"no {}\", \"value\"))?;\nOk(e)"},
      {"unwrap, expect and map_err where there is a value", std::string(kUnwrapping), "Value",
       "let a = check(2.0).unwrap();\nlet b = half(4.0).expect(\"half\");\npause();\n"
       "let c = match wrap(-1.0) { Ok(v) => v.to_string(), Err(e) => e };\npause();\n"
       "let d = wrap(3.0).unwrap();\npause();\n"
       "let e = match check(-2.0).map_err(|e| format!(\"m {}\", e)) { Ok(_) => String::new(), "
       "Err(e) => e };\nOk(json!([a, b, c, d, e]))"},
      {"unwrap of None panics with Rust's message", std::string(kUnwrapping), "f64",
       "let h = half(-1.0).unwrap();\nOk(h)"},
      {"expect of None panics with its message", std::string(kUnwrapping), "f64",
       "let m = \"no half\";\nOk(half(-1.0).expect(m))"},
      {"unwrap of an Err panics with the Err as {:?} writes it", std::string(kUnwrapping), "f64",
       "Ok(check(-1.5).unwrap())"},
      {"expect of an Err", std::string(kUnwrapping), "f64",
       "Ok(check(-1.0).expect(&format!(\"checking {}\", 1)))"},
      {"map_err maps the Err that ? passes on", std::string(kUnwrapping), "f64",
       "let v = wrap(-5.0)?;\nOk(v)"},
      {"a panic inside a matched call is no Err", std::string(kUnwrapping), "f64",
       "Ok(match halved(-1.0) { Ok(v) => v, Err(_) => 0.0 })"},
      {"a panic inside a call is no Err to map", std::string(kUnwrapping), "f64",
       "Ok(pick(&vec![1.0]).map_err(|e| format!(\"never {}\", e))?)"},
      {"a struct with methods, returned with its field names",
       "#[derive(Serialize, Deserialize, Debug, Clone)]\n"
       "pub struct Line { pub price: f64, qty: f64 }\n"
       "#[derive(Serialize)]\npub struct Order { id: String, lines: Vec<Line>, total: f64 }\n"
       "impl Order {\n"
       "    fn new(id: &str) -> Self { Self { id: id.to_string(), lines: vec![], total: 0.0 } }\n"
       "    fn add(&mut self, price: f64, qty: f64) {\n"
       "        self.lines.push(Line { price, qty });\n        self.total += price * qty;\n    }\n"
       "    fn paid(&self) -> bool { self.total > 5.0 }\n}",
       "Order",
       "let mut order = Order::new(\"o-1\");\norder.add(2.5, 2.0);\norder.add(1.0, 3.0);\n"
       "if order.paid() { order.id = format!(\"{}-paid\", order.id); }\nOk(order)"},
      {"iterator chains: sum", "", "f64", "let v = vec![3.0, 1.0, 4.5];\nOk(v.iter().sum())"},
      {"iterator chains: filter, map, collect", "", "Vec<f64>",
       "let v = vec![3.0, 1.0, 4.5];\n"
       "Ok(v.iter().filter(|&&x| x > 1.2).map(|x| x * 2.0).collect())"},
      {"iterator chains: count", "", "usize",
       "let v = vec![3.0, 1.0, 4.5];\nOk(v.into_iter().filter(|x| *x > 1.0).count())"},
      {"iterator chains: any, all", "", "Value",
       "let v = vec![3, 1, 4];\nOk(json!([v.iter().any(|&x| x > 3), v.iter().all(|x| *x > 1)]))"},
      {"iterator chains: find, position", "", "Value",
       "let v = vec![3, 1, 4];\n"
       "Ok(json!([v.iter().find(|&&x| x > 5), v.iter().position(|&x| x == 4)]))"},
      {"iterator chains: max, min of integers", "", "Value",
       "let v = vec![3, 1, 4];\nOk(json!([v.iter().max(), v.iter().min()]))"},
      {"iterator chains: fold", "", "f64",
       "let v = vec![1.0, 2.0, 3.0];\nOk(v.iter().fold(10.0, |acc, x| acc + x))"},
      {"iterator chains: rev", "", "Vec<f64>",
       "let v = vec![1.0, 2.0, 3.0];\nOk(v.iter().rev().cloned().collect())"},
      {"iterator chains: filter_map", "", "Vec<f64>",
       "let v = vec![1.0, 2.0, 3.0];\n"
       "Ok(v.iter().filter_map(|&x| if x > 1.0 { Some(x / 2.0) } else { None }).collect())"},
      {"iterator chains: enumerate in a for", "", "f64",
       "let v = vec![1.0, 2.0, 3.0];\nlet mut s = 0.0;\n"
       "for (i, x) in v.iter().enumerate() { s += i as f64 * x; }\nOk(s)"},
      {"Vec methods", "", "Value",
       "let mut v: Vec<f64> = vec![2.0, 5.0];\nv.extend(vec![7.0]);\n"
       "let names = vec![\"a\".to_string(), \"b\".to_string()];\n"
       "Ok(json!([v.len(), v.is_empty(), v.contains(&5.0), v.first(), v.last(), v.get(1), "
       "v.get(9), names.join(\", \")]))"},
      {"collect into a Vec, by turbofish or by the let's type", "", "Value",
       "let v = vec![3.0, 1.0, 4.5];\nlet a = v.iter().map(|x| x * 2.0).collect::<Vec<f64>>();\n"
       "pause();\nlet b: Vec<String> = v.iter().map(|x| x.to_string()).collect();\npause();\n"
       "let n = v.iter().filter(|&&x| x > 1.2).collect::<Vec<_>>().len();\npause();\n"
       "let c: Vec<f64> = v.into_iter().collect();\nOk(json!([a, b, n, c]))"},
      {"sorting by a number, stable",
       "#[derive(Serialize)]\nstruct Item { name: String, price: f64 }", "Value",
       "let mut items = vec![Item { name: \"b\".into(), price: 2.0 }, "
       "Item { name: \"a\".into(), price: 1.0 }, Item { name: \"c\".into(), price: 2.0 }];\n"
       "items.sort_by(|a, b| a.price.partial_cmp(&b.price).unwrap());\npause();\n"
       "let mut ns = vec![3, 1, 2];\nns.sort_by_key(|x| -x);\nOk(json!([items, ns]))"},
      {"tuples returned, destructured and kept in a Vec",
       "fn stage(days: f64) -> (String, f64) {\n"
       "    if days > 60.0 { (\"final\".to_string(), 25.0) }\n"
       "    else { (\"first\".to_string(), 0.0) }\n}\n"
       "fn spread(p: (f64, f64)) -> f64 { let (low, high) = p; high - low }",
       "Value",
       "let (label, fee) = stage(70.0);\nlet mut pairs: Vec<(String, f64)> = Vec::new();\n"
       "pairs.push((label.clone(), fee));\npairs.push((\"x\".to_string(), spread((1.5, 5.0))));\n"
       "pause();\nlet mut names = Vec::new();\n"
       "for (name, amount) in &pairs { names.push(format!(\"{}={}\", name.clone(), amount)); }\n"
       "pause();\nlet t = stage(1.0);\nlet (a, (b, c)) = (1.0, (\"b\", t.1));\n"
       "let firsts: Vec<String> = pairs.iter().map(|(n, _)| n.clone()).collect();\n"
       "Ok(json!([label, fee, pairs, names, t.0, t, a, b, c, firsts]))"},
      {"sorting by tuples of numbers, compared element by element", "", "Value",
       "let mut t = vec![(2.0, 1.0, \"a\"), (1.0, 5.0, \"b\"), (2.0, 0.5, \"c\")];\n"
       "t.sort_by(|a, b| (a.0, a.1).partial_cmp(&(b.0, b.1)).unwrap());\npause();\n"
       "let mut u = vec![(2.0, 1.0), (1.0, 5.0), (2.0, 0.5)];\n"
       "u.sort_by(|a, b| (b.0, a.1).partial_cmp(&(a.0, b.1)).expect(\"numbers\"));\npause();\n"
       "let mut w = vec![(2.0, 1.0), (1.0, 0.0 / 0.0)];\n"
       "w.sort_by(|a, b| (a.0, a.1).partial_cmp(&(b.0, b.1)).unwrap());\npause();\n"
       "let mut x: Vec<(f64, f64)> = vec![(2.0, 1.0), (1.0, 5.0), (2.0, 0.5)];\n"
       "x.sort_by(|a, b| b.partial_cmp(a).unwrap());\npause();\n"
       "let mut k = vec![(2, 1), (1, 5), (2, 0)];\nk.sort_by_key(|p| (p.0, -p.1));\n"
       "Ok(json!([t, u, w, x, k]))"},
      {"a NaN key panics in the comparison's unwrap", "", "Value",
       "let mut v = vec![3.0, 0.0 / 0.0, 2.0];\nv.sort_by(|a, b| a.partial_cmp(b).unwrap());\n"
       "Ok(json!(v))"},
      {"constant tables built once and read in place, copied where bound",
       "#[derive(Serialize)]\nstruct Plan { name: &'static str, price: f64 }\n"
       "const PLANS: [Plan; 2] = [Plan { name: \"a\", price: 1.5 }, "
       "Plan { name: \"b\", price: 2.5 }];\n"
       "const GRID: [[f64; 2]; 2] = [[1.0, 2.0], [3.0, 4.0]];\n"
       "const TABLE: [f64; 12] = [" + [] {
         // Builds TABLE's twelve literals, "1.0, 2.0, …, 12.0", with a separator before every
         // entry but the first. The body reads TABLE[0], TABLE[4] and TABLE[8], that is 1, 5 and
         // 9, times prices 1.5, 2.5 and 1.5. So total is 1.5 + 12.5 + 13.5 = 27.5, and the table
         // sums to 78.
         std::string table;
         for (int i = 1; i <= 12; ++i) table += (i > 1 ? ", " : "") + std::to_string(i) + ".0";
         return table;
       }() + "];",
       "Value",
       "pause();\nlet mut total = 0.0;\n"
       "for i in 0..3 { total += TABLE[i * 4] * PLANS[i % 2].price; }\npause();\n"
       "let mut row = GRID[1];\nrow[0] = 9.0;\npause();\nlet sum: f64 = TABLE.iter().sum();\npause();\n"
       "Ok(json!([total, sum, row, GRID, PLANS.len(), PLANS[0].name, TABLE.contains(&3.0)]))"},
      {"operands before a chain run before it",
       "fn add(v: &mut Vec<f64>, x: f64) -> f64 { v.push(x); x }", "Value",
       "let mut v = vec![1.0];\nlet a = json!([add(&mut v, 2.0), v.iter().fold(0.0, |s, x| s + x)]);\npause();\n"
       "let b = add(&mut v, 4.0) + v.iter().fold(0.0, |s, x| s + x);\npause();\n"
       "let c = format!(\"{} {}\", add(&mut v, 1.0), v.iter().count());\nOk(json!([a, b, c]))"},
      {"f64 rounding at ties and near them",
       "fn r(x: f64) -> Value { json!([x.round(), x.floor(), x.ceil(), x.trunc()]) }", "Value",
       each("r", {"-0.5", "0.5", "1.5", "2.5", "-2.5", "0.49999999999999994"})},
      {"f64 rounding of binary-inexact values, by method and by path",
       "fn r(x: f64) -> Value { json!([x.round(), f64::floor(x), f64::ceil(x), x.abs()]) }",
       "Value", each("r", {"2.675", "-7.3", "1234567.5", "-0.0"})},
      {"f64 min, max and abs, NaN ignored",
       "fn m(v: (f64, f64)) -> Value {\n    let (a, b) = v;\n"
       "    json!([a.min(b), a.max(b), f64::min(a, b), f64::max(a, b)])\n}",
       "Value", each("m", {"(1.0, 2.0)", "(-3.5, -3.25)", "(0.0 / 0.0, 1.0)", "(4.0, 0.0 / 0.0)"})},
      {"fixed-point formatting of ties and binary-inexact values",
       "fn f(x: f64) -> String { format!(\"{:.2}\", x) }", "Value",
       each("f", {"0.015", "1.005", "2.675", "-0.5", "0.5", "1.5", "2.5", "-0.001", "123456.785",
                  "1234567.891"})},
      // `{:.0}` of 0.5 is "1" under Debian's rustc and "0" under later ones.
      {"fixed-point formatting at other precisions",
       "fn f0(x: f64) -> String { format!(\"{:.0}\", x) }\n"
       "fn f1(x: f64) -> String { format!(\"{x:.1}\") }\n"
       "fn f3(x: f64) -> String { format!(\"{:.3}\", x) }",
       "Value",
       each("", {"f0(1.5)", "f0(2.5)", "f0(-0.4)", "f1(0.25)", "f1(-0.04)",
                 "f1(1234567.05)", "f3(123456.785)", "f3(1.0005)", "f3(1234567.0)"})},
      {"a precision inside a format string with other text", "", "String",
       "let total = 1234567.891;\nlet name = \"ada\";\nlet n = 3.0;\n"
       "Ok(format!(\"{name}: {} items, {:.2} due ({0} paid)\", n, total))"},
      // Shortest digits with two candidates at the same distance: Rust takes
      // the larger magnitude, JavaScript (and so the engine's other
      // languages) the even one.
      {"numbers whose shortest digits end on a tie",
       "fn t(x: f64) -> Value { json!([x.to_string(), format!(\"{}\", x)]) }", "Value",
       each("t", {"100000000000000.125", "12345678901234.5625", "17592186044416.0625", "70368744177664.125",
                  "-70368744177664.125", "1.00000762939453125", "2040582.83056640625", "682746842986.90625",
                  "25787542.3720703125", "622151801063347.25", "100000000000000.375", "0.1", "0.5"})},
      // A padded number takes most of a budget: one a pause, the first
      // after the pause that follows the tables' building.
      {"numbers padded to a width: alignment, fill and zeros after the sign",
       "fn r(x: f64) -> String { format!(\"{:>8.2}|\", x) }\n"
       "fn l(x: f64) -> String { format!(\"{:<8.1}|\", x) }\n"
       "fn c(x: f64) -> String { format!(\"{:^9.2}|\", x) }\n"
       "fn z(x: f64) -> String { format!(\"{:08.2}\", x) }\n"
       "fn s(x: f64) -> String { format!(\"{:*>6}|\", x) }\n"
       "fn u(x: f64) -> String { format!(\"{x:─^7}|\") }\n"
       "fn n(x: f64) -> String { format!(\"{:>3.2}\", x) }",
       "Value",
       "pause();\n" +
           each("", {"r(1234.5)", "r(-0.004)", "r(2.675)", "r(0.0 / 0.0)", "r(-1.0 / 0.0)",
                     "r(123456789.125)", "l(-1.25)", "l(1.0 / 0.0)", "c(-1.25)", "c(0.0 / 0.0)",
                     "z(-1.5)", "z(-0.0)", "z(0.0 / 0.0)", "z(-1.0 / 0.0)", "s(-0.0)", "s(42.0)",
                     "s(1234567.0)", "u(-3.0)", "u(12.0)", "n(1234.5)"})},
      {"a number padded with zeros between words", "", "String",
       "let n = 7.0;\npause();\nlet t = format!(\"{:04}\", n);\npause();\nOk(format!(\"ticket #{t} of {n}\"))"},
      {"numbers written out", "", "Value",
       "let n = 1234567.0;\nlet v = vec![1.0, 2.0];\n"
       "Ok(json!([n.to_string(), format!(\"{}\", n), format!(\"{n}\"), v.len().to_string(), "
       "(0.1 + 0.2).to_string(), (-2.5f64).to_string()]))"},
      {"writes through a `&mut` parameter reach the caller's binding, element and field",
       "fn inc(x: &mut f64) { *x += 1.0; }\n"
       "fn twice(x: &mut f64) { inc(x); inc(&mut *x); }\n"
       "fn add(t: &mut f64, by: f64) { *t = *t + by; }\n"
       "fn shout(s: &mut String) { s.push_str(\"!\"); }\n"
       "fn flip(b: &mut bool) -> bool { *b = !*b; *b }\n"
       "#[derive(Serialize)]\nstruct Order { t: f64 }",
       "Value",
       "let mut n = 1.0;\ninc(&mut n);\ninc(&mut n);\npause();\ntwice(&mut n);\npause();\n"
       "let mut v = vec![1.0, 2.0];\ninc(&mut v[0]);\npause();\n"
       "let mut o = Order { t: 1.0 };\nadd(&mut o.t, 2.0);\npause();\n"
       "let mut s = String::from(\"hi\");\nshout(&mut s);\npause();\n"
       "let mut b = false;\nlet f = flip(&mut b);\nOk(json!([n, v, o, s, b, f]))"},
      {"a `&mut` parameter through closures, methods, recursion and an Err",
       "fn bump(x: &mut f64) { let mut f = || *x += 1.0; f(); f(); }\n"
       "fn sum_to(n: f64, acc: &mut f64) { if n > 0.0 { *acc += n; sum_to(n - 1.0, acc); } }\n"
       "fn checked(x: &mut f64) -> Result<f64, String> {\n"
       "    *x += 1.0;\n    if *x > 2.0 { return Err(\"big\".to_string()); }\n    Ok(*x)\n}\n"
       "#[derive(Serialize)]\nstruct Acc { v: f64 }\n"
       "impl Acc { fn give(&mut self, out: &mut f64) { *out += self.v; self.v = 0.0; } }",
       "Value",
       "let mut n = 0.0;\nbump(&mut n);\npause();\nlet mut total = 0.0;\nsum_to(3.0, &mut total);\n"
       "pause();\nlet mut c = 1.5;\nlet r = match checked(&mut c) { Ok(v) => v, Err(_) => -1.0 };\n"
       "pause();\nlet mut acc = Acc { v: 4.0 };\nlet mut got = 1.0;\nacc.give(&mut got);\n"
       "Ok(json!([n, total, c, r, acc, got]))"},
      {"borrows moved on and captured", "", "Value",
       "let mut a = 1.0;\n{\n    let r = &mut a;\n    let mut f = || *r += 1.0;\n    f();\n    f();\n}\n"
       "let mut b = 1.0;\nlet r = &mut b;\nlet q = r;\n*q *= 4.0;\npause();\n"
       "let mut s = String::new();\n{\n    let t = &mut s;\n    t.push_str(\"a\");\n    *t += \"b\";\n}\n"
       "Ok(json!([a, b, s]))"},
      {"`&mut` bindings and loops change what they borrow", "", "Value",
       "let mut a = 1.0;\nlet b = &mut a;\n*b += 5.0;\nlet mut v = vec![1.0, 2.0];\n"
       "for x in &mut v { *x += 1.0; }\npause();\n"
       "let e = &mut v[1];\n*e *= 10.0;\nlet mut pairs = vec![(1.0, 2.0)];\n"
       "for (p, q) in &mut pairs { *p += *q; }\npause();\n"
       "let mut names = vec![String::from(\"a\")];\nfor s in &mut names { s.push_str(\"b\"); }\n"
       "let mut t = String::new();\nlet r = &mut t;\nr.push_str(\"x\");\n"
       "Ok(json!([a, v, pairs, names, t]))"},
      {"arrays and tuples are copied", "", "Value",
       "let a = [1.0, 2.0];\nlet mut b = a;\nb[0] = 5.0;\nlet t = (1.0, 2.0);\nlet mut u = t;\n"
       "u.0 = 5.0;\npause();\nlet mut m = [1.0, 2.0];\nlet k = m;\nm[1] = 7.0;\npause();\n"
       "Ok(json!([a, b, t, u, m, k]))"},
      {"arrays of arrays are copied whole", "", "Value",
       "let a = [1.0, 2.0];\nlet g = [[1.0, 2.0], [3.0, 4.0]];\nlet mut h = g;\nh[0][0] = 9.0;\n"
       "pause();\nlet mut w = vec![a, a];\nw[0][0] = 8.0;\npause();\n"
       "for mut row in g { row[0] = 0.0; }\npause();\nOk(json!([g, h, w]))"},
      {"an array passed by value, or kept in a struct, is a copy",
       "fn change(mut a: [f64; 2]) -> f64 { a[0] = 9.0; a[0] }\n"
       "fn keep(a: [f64; 2]) -> [f64; 2] { a }\n"
       "#[derive(Serialize)]\nstruct P { pos: [f64; 2] }",
       "Value",
       "let a = [1.0, 2.0];\nlet c = change(a);\npause();\nlet mut k = keep(a);\nk[1] = 3.0;\n"
       "pause();\nlet mut p = P { pos: a };\np.pos[0] = 7.0;\npause();\nlet mut q = p.pos;\n"
       "q[1] = 6.0;\nOk(json!([a, c, k, p, q]))"},
      {"copies made by a chain and a match", "", "Value",
       "let grid = vec![[1.0, 2.0], [3.0, 4.0]];\n"
       "let mut rows: Vec<[f64; 2]> = grid.iter().copied().collect();\nrows[0][0] = 9.0;\npause();\n"
       "let mut a = [1.0, 2.0];\nlet first = match a { b => { a[0] = 5.0; b[0] } };\npause();\n"
       "let mut seen = 0.0;\nlet n: f64 = vec![1.0, 2.0].iter().map(move |x| { seen += 1.0; x * seen }).sum();\n"
       "Ok(json!([grid, rows, a, first, seen, n]))"},
      {"a `move` closure changes its own copy", "", "Value",
       "let mut c = 0.0;\nlet mut f = move || { c += 1.0; c };\nlet r1 = f();\nlet r2 = f();\n"
       "pause();\nlet mut arr = [1.0, 2.0];\nlet mut g = move || { arr[0] += 1.0; arr[0] };\n"
       "let s = g();\narr[1] = 5.0;\nlet mut count = 0.0;\nlet mut h = || count += 1.0;\nh();\n"
       "Ok(json!([c, r1, r2, s, arr, count]))"},
      {"a closure's or function value's result is a copy",
       "fn pair() -> [f64; 2] { [3.0, 4.0] }\n"
       "fn spread(f: impl Fn() -> [f64; 2]) -> f64 { let a = f(); let mut b = a; b[0] = 9.0; a[0] + b[0] }",
       "Value",
       "let f = || [1.0, 2.0];\nlet a = f();\nlet mut b = a;\nb[0] = 5.0;\n"
       "let g = |x: f64| -> (f64, f64) { (x, x) };\nlet t = g(1.0);\nlet mut u = t;\nu.0 = 3.0;\n"
       "pause();\nlet c = [7.0, 8.0];\nlet h = move || c;\nlet mut d = h();\nd[1] = 0.0;\n"
       "let p = pair;\nlet e = p();\nlet mut k = e;\nk[0] = 1.0;\n"
       "let z = spread(f);\nOk(json!([a, b, t, u, c, d, e, k, z]))"},
      {"an `if let` or `match` binding is a copy", "", "Value",
       "let o = Some([1.0, 2.0]);\nif let Some(a) = o { let mut b = a; b[0] = 5.0; }\n"
       "let r = match o { Some(a) => { let mut b = a; b[1] = 6.0; b[1] } None => 0.0 };\npause();\n"
       "let q: Option<(f64, f64)> = Some((1.0, 2.0));\nlet mut s = (0.0, 0.0);\n"
       "if let Some(t) = &q { s = *t; s.0 = 9.0; }\nOk(json!([o, r, q, s]))"},
      {"integer types in lets, parameters, fields and returns",
       "#[derive(Serialize)]\nstruct Shift { hours: u32, rate: u64 }\n"
       "fn pay(s: &Shift) -> u64 { s.hours as u64 * s.rate }\n"
       "fn half(n: i32) -> i32 { n / 2 }",
       "Value",
       "let s = Shift { hours: 45, rate: 1999 };\nlet mut total: u64 = pay(&s);\ntotal += 7;\n"
       "let n: i32 = -7;\nlet idx: usize = 3;\npause();\n"
       "let a = json!([total / 100, total % 100, half(n), n % 3, -n]);\npause();\n"
       "let b = json!([idx * 2 - 1, 7u8 / 2, n * 0, -n / 2 * 2]);\npause();\n"
       "Ok(json!([s, total, a, b, format!(\"{} {:.2} {}\", total, idx, n)]))"},
      {"integer indexes and counters", "fn bump(count: &mut u32, by: u32) { *count += by; }",
       "Value",
       "let picks: Vec<usize> = vec![2, 0, 1];\nlet bins = vec![\"A\", \"B\", \"C\"];\n"
       "let mut order = Vec::new();\nlet mut i: usize = 0;\n"
       "while i < picks.len() { order.push(bins[picks[i]]); i += 1; }\npause();\n"
       "let mut left: u32 = 10;\nfor k in 0..3u32 { left -= k; }\nbump(&mut left, 5);\n"
       "let later: i32;\nlater = -9;\n"
       "Ok(json!([order, i, left, later / 2]))"},
      {"`as` casts: f64 to an integer saturates, integers wrap", "", "Value",
       "let f = -1.5;\nlet big = 1e20;\nlet nan = 0.0 / 0.0;\n"
       "let a = json!([f as u32, f as i32, 2.9 as u8, 300.7 as u8, big as i32, -big as i32]);\n"
       "pause();\nlet b = json!([nan as i64, 1e15 as i64, 2.5e9 as u32, -3i32 as u8]);\npause();\n"
       "let c = json!([200u8 as i8, -1i64 as u32, 70000u32 as u16, 5u8 as u64, 9 as f64 / 2.0, -3 as i8]);\n"
       "Ok(json!([a, b, c]))"},
      {"a loyalty ledger in integers",
       "const POINTS_PER_DOLLAR: i64 = 10;\n"
       "#[derive(Serialize)]\nstruct Member { name: String, points: i64, visits: u32 }\n"
       "fn earn(m: &mut Member, cents: i64) {\n"
       "    m.points += cents / 100 * POINTS_PER_DOLLAR;\n    m.visits += 1;\n}\n"
       "fn tier(points: i64) -> &'static str {\n"
       "    match points { 0..=999 => \"bronze\", 1000..=4999 => \"silver\", _ => \"gold\" }\n}",
       "Value",
       "let mut m = Member { name: String::from(\"kim\"), points: 950, visits: 0 };\n"
       "earn(&mut m, 1299);\npause();\nearn(&mut m, -25000.9 as i64);\npause();\n"
       "m.points -= 500;\nlet coffees = m.points / 300;\nlet left: u32 = 2;\n"
       "Ok(json!([tier(m.points), coffees, left - m.visits, m]))"},
      {"an integer divided by zero", "fn div(a: u32, b: u32) -> u32 { a / b }", "Value",
       "Ok(json!(div(7, 0)))"},
      {"a remainder by zero", "fn rem(a: i64, b: i64) -> i64 { a % b }", "Value",
       "Ok(json!(rem(7, 0)))"},
      {"an unsigned subtraction below zero", "fn left(a: usize, b: usize) -> usize { a - b }",
       "Value", "Ok(json!(left(2, 3)))"},
      {"a sum past the type", "fn add(a: u8, b: u8) -> u8 { a + b }", "Value",
       "let mut total: u8 = 0;\ntotal += add(200, 50);\nOk(json!(add(total, 6)))"},
      {"a product past the type", "fn mul(a: i32, b: i32) -> i32 { a * b }", "Value",
       "Ok(json!(mul(65536, -65536)))"},
      {"a negation past the type", "fn neg(a: i32) -> i32 { -a }", "Value",
       "Ok(json!(neg(-2147483647 - 1)))"},
      {"integer items of tuples keep their type's checks",
       "fn split(total: u32, n: u32) -> (u32, u32) { (total / n, total % n) }", "Value",
       "let (q, r) = split(17, 5);\nlet t: (u8, f64) = (250, 1.5);\nlet (a, b) = t;\npause();\n"
       "let (c, d) = (7u32, 2.0);\nOk(json!([q, r, q * 2 - r, a - 200, b, c / 2, d, t.0 / 3, t]))"},
      {"an integer item of a tuple past its type",
       "fn split(total: u32, n: u32) -> (u32, u32) { (total / n, total % n) }", "Value",
       "let (q, _) = split(3, 5);\nOk(json!(q - 1))"},
      {"tuples a function returns are copied where bound",
       "fn pair() -> (f64, [f64; 2]) { (1.0, [2.0, 3.0]) }", "Value",
       "let t = pair();\nlet mut u = t;\nu.0 = 9.0;\nu.1[0] = 8.0;\npause();\n"
       "let (x, mut arr) = t;\narr[1] = 7.0;\nOk(json!([t, u, x, arr]))"},
      {"characters where a one-character string would do",
       "fn sep(c: char) -> String { format!(\"{}{}{}\", c, c, c) }", "Value",
       "let dash: char = '-';\nlet mut s = String::from(\"a\");\ns.push('b');\ns.push(dash);\n"
       "let m = match dash { '-' => \"minus\", '+' | '*' => \"op\", _ => \"other\" };\npause();\n"
       "Ok(json!([dash, s, '\\'', '\\u{2014}', m, dash == '-', dash != '+', sep('='), "
       "format!(\"{}x{}\", 'a', dash), 'z'.to_string(), String::from('y')]))"},
      {"slices of vectors by every form of range", "", "Value",
       "let v = vec![1.0, 2.0, 3.0, 4.0];\nlet n: usize = 2;\nlet a = &v[1..3];\n"
       "let b = &v[..n];\nlet c = &v[n..];\nlet d = &v[..];\nlet e = &v[1..=n];\n"
       "Ok(json!([a, b, c, d, e, v[..n].len(), v[4..].len()]))"},
      {"a slice past the end panics", "", "Value",
       "let v = vec![1.0, 2.0];\nlet n: usize = 3;\nOk(json!(&v[1..n]))"},
      {"a slice that starts after its end panics", "", "Value",
       "let v = vec![1.0, 2.0];\nlet n: usize = 2;\nOk(json!(&v[n..1]))"},
      {"clones of text, tuples and vectors are copies", "", "Value",
       "let names: Vec<String> = vec![\"ann\".to_string(), \"bo\".to_string()];\n"
       "let first = names[0].clone();\nlet t: (String, f64) = (\"x\".to_string(), 1.5);\n"
       "let label = t.0.clone();\nlet pairs: Vec<(String, [f64; 2])> = vec![(label.clone(), [1.0, 2.0])];\n"
       "let mut p = pairs[0].clone();\np.1[0] = 9.0;\nlet mut all = pairs.clone();\n"
       "all.push(p.clone());\nall[0].0 = first.clone();\npause();\n"
       "let mut w = names.to_owned();\nw.push(label);\nOk(json!([names, t, pairs, p, all, w]))"},
      {"copies inside the closures of iterator chains", "", "Value",
       "let rows: Vec<[f64; 2]> = vec![[1.0, 2.0], [3.0, 4.0]];\n"
       "let out: Vec<[f64; 2]> = rows.iter().map(|r| { let mut c = *r; c[0] = 5.0; c }).collect();\n"
       "let pairs: Vec<([f64; 2], f64)> = rows.iter().map(|r| (*r, 1.0)).collect();\npause();\n"
       "let h: Vec<([f64; 2], f64)> =\n"
       "    pairs.iter().map(|p| { let mut q = *p; q.0[0] = 8.0; q }).collect();\n"
       "Ok(json!([rows, out, pairs, h]))"},
      {"is_ok, is_err, saturating arithmetic and json! by its path", std::string(kUnwrapping),
       "Value",
       "let a = check(1.0).is_ok();\nlet b = check(-1.0).is_err();\nlet c = check(-1.0).is_ok();\n"
       "pause();\nlet n: u32 = 3;\nlet k: usize = 10;\nlet i: i8 = -100;\nlet m: u8 = 250;\n"
       "pause();\nOk(serde_json::json!([a, b, c, n.saturating_sub(5), k.saturating_sub(4), "
       "i.saturating_sub(100), i.saturating_add(-50), m.saturating_add(n as u8), "
       "(k - 9).saturating_sub(1)]))"},
  };
  // One cargo run builds all the rows of this test, and its lines come back in row order.
  const auto expected = rust_results(rows);
  // Fatal on a count mismatch, including the empty result of a failed cargo run, so expected[i] is
  // never read past its end.
  ASSERT_EQ(expected.size(), rows.size());
  // Compares parsed JSON rather than text, so the two printers' spacing and key order do not
  // matter. The raw rustc line is printed on failure.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(engine_result(rows[i]), nlohmann::json::parse(expected[i])) << expected[i];
  }
}

// What the subset does with a `serde_json::Value` of each JSON kind, the
// kind only the run tells: what rustc's program gives, or a refusal or a
// failure that names the place (a member or element read of a value of
// another kind fails, where serde_json gives null).
TEST(RustPrograms, ValuesOfEveryKindGiveWhatRustGives) {
  if (!std::filesystem::exists("/usr/bin/cargo")) GTEST_SKIP() << "Debian's cargo is not installed";
  // Nine values, one or more of each JSON kind: a whole and a fractional number, a string, an
  // empty and a mixed array, an empty and a nested object, null and a boolean.
  const std::vector<std::string_view> kinds = {
      "2", "2.5", "\"t\"", "[]", "[1.0, \"x\"]", "{}", "{\"a\": {\"b\": 1.0}}", "null", "true"};
  // Twelve reads and conversions, each applied to every kind. Each result goes inside json!, so
  // `v.as_str()` is an Option that prints as null when v holds no string.
  const std::vector<std::string_view> operations = {
      "v[\"a\"]", "v[\"a\"][\"b\"]", "v[0]", "v[1]", "v", "v[\"a\"].clone()",
      "v.as_str()", "v.as_f64()", "v.is_null()", "v == json!(2)", "v.to_string()",
      "format!(\"{}\", v)"};
  std::vector<LanguageRow> rows;
  std::vector<std::string> names;
  // 12 operations × 9 kinds give 108 rows. Each row binds `let v: Value = json!(<kind>);` and
  // returns `Ok(json!(<operation>))`. All of them are built into one rustc program, so one row
  // that rustc rejects fails the whole run.
  for (const auto operation : operations) {
    for (const auto kind : kinds) {
      names.push_back(std::string(operation) + " of " + std::string(kind));
      rows.push_back({"", "", "Value",
                      "let v: Value = json!(" + std::string(kind) + ");\nOk(json!(" +
                          std::string(operation) + "))"});
    }
  }
  // The labels are set only after `names` is complete. Taking c_str() while still pushing could
  // leave earlier labels pointing at strings that a reallocation had moved. They stay valid
  // because names is not changed afterwards.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].name = names[i].c_str();
  const auto expected = rust_results(rows);
  ASSERT_EQ(expected.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Runs the same row on the engine, with the default Sync::full.
    const nlohmann::json engine = engine_result(rows[i]);
    // An equal result passes at once. A different one is accepted only below, and only if it names
    // its place.
    if (engine == nlohmann::json::parse(expected[i])) continue;
    // The text to check: the failure message, the refusal report kept under "engine", or, for a
    // completed run with a different value, that value's JSON text, which is checked the same way.
    const std::string said = engine.contains("err") ? engine["err"].get<std::string>()
                             : engine.contains("engine") ? engine["engine"].get<std::string>()
                                                         : engine.dump();
    // A runtime failure must carry " at program.rs:" and a refusal must begin with "refused:
    // program.rs:". So the engine may refuse or fail where serde_json gives null, but may not
    // return a different value.
    EXPECT_TRUE(said.find(" at program.rs:") != std::string::npos ||
                said.starts_with("refused: program.rs:"))
        << said << " where rustc gives " << expected[i];
  }
}

// The largest runs, smaller under the sanitizers.
constexpr int kSum = nrx_base::test::sized(10000, 2000), kLines = nrx_base::test::sized(1000, 200),
              kRecords = nrx_base::test::sized(500, 100), kSide = nrx_base::test::sized(100, 40);

// Loops far longer than one instruction budget run to their end: the back
// end cuts them with yields of its own, which change no result.
TEST(RustPrograms, LongLoopsGiveWhatRustGives) {
  if (!std::filesystem::exists("/usr/bin/cargo")) GTEST_SKIP() << "Debian's cargo is not installed";
  // A cloneable, serialisable struct whose fields are all f64, shared by the order-line row and
  // the sort row.
  const std::string line =
      "#[derive(Serialize, Clone)]\nstruct Line { sku: f64, price: f64, qty: f64 }";
  // Row sizes come from kSum, kLines, kRecords and kSide, so the counts in the titles hold for the
  // full-size build; the vector-methods row always uses 1000. The sort row's key `((i * 7919) %
  // 100) as f64 / 4.0` takes at most 100 values across its records, so equal prices must keep sku
  // order, as Rust's stable sort_by does.
  const std::vector<LanguageRow> rows = {
      {"the sum of 10,000 numbers", "", "Value",
       "let mut values: Vec<f64> = Vec::new();\n"
       "for i in 0.." + std::to_string(kSum) + " { values.push((i % 97) as f64 * 0.5 + 0.01); }\n"
       "let mut total = 0.0;\nfor v in &values { total += v; }\n"
       "let sum: f64 = values.iter().sum();\nOk(json!([total, sum]))"},
      {"an iterator chain over 1,000 order lines", line, "Value",
       "let mut lines: Vec<Line> = Vec::new();\n"
       "for i in 0.." + std::to_string(kLines) + " {\n"
       "    lines.push(Line { sku: i as f64, price: ((i * 37) % 100) as f64 + 0.99, qty: (i % 5) as f64 });\n"
       "}\n"
       "let total: f64 = lines.iter().filter(|l| l.qty > 0.0).map(|l| l.price * l.qty).sum();\n"
       "let dear = lines.iter().filter(|l| l.price > 50.0).count();\n"
       "Ok(json!([total, dear]))"},
      {"a sort of 500 records by a number key", line, "Value",
       "let mut lines: Vec<Line> = Vec::new();\n"
       "for i in 0.." + std::to_string(kRecords) + " {\n"
       "    lines.push(Line { sku: i as f64, price: ((i * 7919) % 100) as f64 / 4.0, qty: 1.0 });\n"
       "}\n"
       "lines.sort_by(|a, b| a.price.partial_cmp(&b.price).unwrap());\n"
       "let skus: Vec<f64> = lines.iter().map(|l| l.sku).collect();\nOk(json!(skus))"},
      {"format! with a precision in a loop of 1,000", "", "Value",
       "let mut out: Vec<String> = Vec::new();\n"
       "for i in 0.." + std::to_string(kLines) +
           " { let x = i as f64 * 1.005 + 0.125; out.push(format!(\"{:.2}\", x)); }\n"
       "Ok(json!(out))"},
      {"vector methods over 1,000 numbers wherever they stand in a statement", "", "Value",
       "let mut v: Vec<f64> = Vec::new();\n"
       "for i in 0..1000 { v.push((i % 97) as f64 * 0.5 + 0.01); }\n"
       "let t = v.len() as f64 + v.iter().sum::<f64>();\n"
       "let has = v.len() > 0 && v.contains(&3.5);\n"
       "let most = if v.len() > 2 { v.iter().fold(0.0, |a: f64, b| a.max(*b)) } else { 0.0 };\n"
       "let mut n = 0;\nwhile n < 3 && !v.contains(&-99.0) { n += 1; }\n"
       "let mut total = 1.0;\ntotal += v.len() as f64 * v.iter().sum::<f64>();\n"
       "Ok(json!([t, has, most, n, total]))"},
      {"a nested loop of 100 by 100", "", "Value",
       "let mut total = 0.0;\nlet mut count = 0.0;\n"
       "for i in 0.." + std::to_string(kSide) + " {\n"
       "    for j in 0.." + std::to_string(kSide) + " { total += ((i * j) % 7) as f64 * 0.5; count += 1.0; }\n"
       "}\nOk(json!([total, count]))"},
  };
  // One cargo run for all six rows.
  const auto expected = rust_results(rows);
  ASSERT_EQ(expected.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // These rows run on the engine with Sync::off; the other comparisons use the default
    // Sync::full.
    EXPECT_EQ(engine_result(rows[i], Sync::off), nlohmann::json::parse(expected[i]))
        << expected[i];
  }
}

TEST(RustPrograms, RefusedAtTheirPlace) {
  // Sixty copies of one arithmetic statement. The budget case pastes them into two helpers, so
  // that a single call of either one passes the limit on its own, and the report must list both.
  std::string long_body;
  for (int i = 0; i < 60; ++i) long_body += "let x = 1.0 + 2.0 * 3.0;\n";
  const Case cases[] = {
      {"an integer mixed with an f64", "let n: u32 = 3;\nlet x = n * 2.5;\nOk(String::new())",
       "program.rs:5:9: mismatched types: `u32` and `f64` in one operation: convert the integer "
       "with `as f64`, or the f64 with `as u32`"},
      {"two integer types mixed", "let n: u32 = 3;\nlet i: usize = 1;\nOk(n < i)",
       "program.rs:6:4: mismatched types: `u32` and `usize` in one operation: convert one with "
       "`as`, as in `x as u32`"},
      {"an f64 stored under an integer type", "let n: i64 = 2.5;\nOk(String::new())",
       "program.rs:4:14: mismatched types: `i64` and `f64` in one operation: convert the integer "
       "with `as f64`, or the f64 with `as i64`"},
      {"an f64 passed for an integer parameter or field",
       "struct Shift { hours: u32 }\nfn pay(hours: u32) -> u32 { hours }\n"
       "pub async fn main() -> Result<u32, String> {\n    let s = Shift { hours: 7.5 };\n"
       "    Ok(pay(s.hours as f64))\n}\n",
       "program.rs:4:28: mismatched types: `u32` and `f64` in one operation: convert the integer "
       "with `as f64`, or the f64 with `as u32`\n"
       "program.rs:5:12: mismatched types: `u32` and `f64` in one operation: convert the integer "
       "with `as f64`, or the f64 with `as u32`"},
      {"a literal its integer type cannot hold", "let n: u8 = 300;\nOk(String::new())",
       "program.rs:4:13: the literal `300` does not fit in `u8`"},
      {"a literal cast to a type that cannot hold it", "let b = 300 as u8;\nOk(String::new())",
       "program.rs:4:9: the literal `300` does not fit in `u8`"},
      {"an integer literal past 2^53", "let n = 9007199254740993u64;\nOk(String::new())",
       "program.rs:4:9: `9007199254740993u64` is 2^53 or more: integers are exact here only below "
       "2^53 in magnitude"},
      {"an unsigned value negated", "let n: u32 = 3;\nlet m = -n;\nOk(String::new())",
       "program.rs:5:9: cannot negate a value of the unsigned type `u32`"},
      {"a cast to a type other than a number", "let b = 1 as bool;\nOk(String::new())",
       "program.rs:4:14: `as` converts only to f64 and the integer types"},
      {"f32", "let n: f32 = 1.0;\nOk(String::new())",
       "program.rs:4:8: `f32` is not supported: numbers are f64"},
      {"an enum pattern in a match", "let n = 1.0;\nmatch n { Kind::A => {} _ => {} }\nOk(n)",
       "program.rs:5:11: this pattern is not supported: match literals, ranges `a..=b`, `_`, a "
       "name, `Some`, `None`, `Ok` and `Err`, alternatives with `|` and guards with `if`"},
      {"no entry", "fn helper() {}\n",
       "program.rs:1:1: the program has no entry: declare `pub async fn main(…) -> Result<…, …>`"},
      {"an entry that is not async", "pub fn main() -> Result<f64, String> { Ok(1.0) }\n",
       "program.rs:1:8: the entry must be declared `pub async fn main(…) -> Result<…, …>`"},
      {"an entry without a result", "pub async fn main() -> f64 { 1.0 }\n",
       "program.rs:1:14: the entry must be declared `pub async fn main(…) -> Result<…, …>`"},
      {"a durable operation in a helper",
       "use norvane::sleep;\nasync fn nap() { sleep(1.0).await; }\npub async fn main() -> "
       "Result<f64, String> { Ok(1.0) }\n",
       "program.rs:2:18: `sleep` is a durable operation: it may only run in `main`, not in another "
       "function or a closure"},
      {"a durable operation in a closure",
       "let f = || wait_for_event(\"e\").await;\nOk(String::new())",
       "program.rs:4:12: `wait_for_event` is a durable operation: it may only run in `main`, not "
       "in "
       "another function or a closure"},
      {"an operation not awaited", "let s = sleep(1.0);\nOk(String::new())",
       "program.rs:4:9: `sleep(…)` must be awaited: add `.await`"},
      {"an effect key that is not a literal",
       "let k = \"a\";\nlet v = effect(k, || 1.0).await?;\nOk(v)",
       "program.rs:5:16: an effect key must be a string literal"},
      {"an effect key with an escape the harness keeps",
       "let v = effect(\"a\\tb\", || 1.0).await?;\nOk(v)",
       "program.rs:4:16: an effect key may escape only `\\\"` and `\\\\`, as the effect harness "
       "reads it"},
      {"a capture whose type nothing tells",
       "let n = wait_for_event(\"n\").await?;\nlet v: f64 = effect(\"k\", move || n * 2.0).await?;"
       "\nOk(v.to_string())",
       "program.rs:4:1: the effect closure at line 5 captures `n`, whose type the effect harness "
       "cannot tell from where it is bound: write it there, as in `let n: <its type> = …;`"},
      {"a capture of a `&mut` borrow",
       "let mut n: Vec<f64> = vec![];\nlet r = &mut n;\n  let v = effect(\"k\", move || r.len())"
       ".await?;\nOk(v)",
       "program.rs:5:1: the effect closure at line 6 captures `r`, a `&mut` borrow, which cannot "
       "travel in the effect's input"},
      {"a method the subset lacks", "let s = String::from(\"a\");\nOk(s.to_uppercase())",
       "program.rs:5:4: the method `.to_uppercase()` is not supported"},
      {"the length of a string", "let s = String::from(\"a\");\nOk(s.len().to_string())",
       "program.rs:5:4: `.len()` of a String is not supported: the engine counts the elements of "
       "vectors only"},
      {"a vector of vectors cloned", "let v = vec![vec![1.0]];\nlet w = v.clone();\nOk(String::new())",
       "program.rs:5:9: `.clone()` copies f64, bool and String values, and tuples, arrays and "
       "vectors of them, only: a struct, an Option or a vector inside another value is shared "
       "here, not copied"},
      {"a tuple struct",
       "struct Order(f64);\npub async fn main() -> Result<f64, String> { Ok(1.0) }\n",
       "program.rs:1:13: only structs with named fields are supported: `struct Name { field: Type "
       "}`"},
      {"a derive beyond the tolerated ones",
       "#[derive(PartialEq)]\nstruct Order { total: f64 }\n"
       "pub async fn main() -> Result<f64, String> { Ok(1.0) }\n",
       "program.rs:2:1: `#[derive(PartialEq)]` is not supported: a struct may derive Serialize, "
       "Deserialize, Debug and Clone"},
      {"a trait implementation",
       "struct Order { total: f64 }\nimpl Default for Order { }\n"
       "pub async fn main() -> Result<f64, String> { Ok(1.0) }\n",
       "program.rs:2:1: traits are not supported: write the methods in a plain `impl Type { … }` "
       "block"},
      {"an assignment to a constant",
       "const RATE: f64 = 0.5;\npub async fn main() -> Result<f64, String> { RATE = 1.0; "
       "Ok(RATE) }\n",
       "program.rs:2:46: `RATE` is a constant: copy it into a binding first, as in `let mut value "
       "= RATE;`"},
      {"a closure's value that may be an array, copied",
       "pub async fn main() -> Result<f64, String> {\n  let f = |x| x;\n  let a = f([1.0, 2.0]);\n"
       "  let mut b = a;\n  b[0] = 5.0;\n  Ok(a[0])\n}\n",
       "program.rs:4:15: `a` may be an array or tuple, which Rust copies here, but the compiler "
       "cannot tell: write the type where its value is made, as in `let a: [f64; 2] = …`, "
       "`|a: f64|` or `|…| -> [f64; 2] { … }`"},
      {"a closure's value that may be an array, captured by a `move` closure",
       "pub async fn main() -> Result<f64, String> {\n  let f = |x| x;\n"
       "  let mut a = f([1.0, 2.0]);\n  let mut g = move || a[0] += 1.0;\n  g();\n  Ok(a[0])\n}\n",
       "program.rs:4:15: `a` may be an array or tuple, which Rust copies here, but the compiler "
       "cannot tell: write the type where its value is made, as in `let a: [f64; 2] = …`, "
       "`|a: f64|` or `|…| -> [f64; 2] { … }`"},
      {"unwrap_or of a Result",
       "fn f() -> Result<f64, String> { Ok(1.0) }\n"
       "pub async fn main() -> Result<f64, String> { Ok(f().unwrap_or(0.0)) }\n",
       "program.rs:2:49: `.unwrap_or()` of a Result is not supported: its Err is thrown where it "
       "is made; match it, as in `match f(x) { Ok(v) => v, Err(_) => default }`"},
      {"unwrap_or of a Result kept in a binding, awaited or made by ok_or",
       "use norvane::effect;\nfn f() -> Result<f64, String> { Ok(1.0) }\n"
       "fn half(x: f64) -> Option<f64> { Some(x) }\n"
       "pub async fn main() -> Result<f64, String> {\n  let r = f();\n  let b = r.unwrap_or(0.0);\n"
       "  let c: f64 = effect(\"k\", || 1.0).await.unwrap_or(2.0);\n"
       "  let d = half(1.0).ok_or(\"none\".to_string()).unwrap_or(3.0);\n  Ok(b + c + d)\n}\n",
       "program.rs:6:11: `.unwrap_or()` of a Result is not supported: its Err is thrown where it "
       "is made; match it, as in `match f(x) { Ok(v) => v, Err(_) => default }`\n"
       "program.rs:7:16: `.unwrap_or()` of a Result is not supported: its Err is thrown where it "
       "is made; match it, as in `match f(x) { Ok(v) => v, Err(_) => default }`\n"
       "program.rs:8:11: `.unwrap_or()` of a Result is not supported: its Err is thrown where it "
       "is made; match it, as in `match f(x) { Ok(v) => v, Err(_) => default }`"},
      {"unwrap_or_else of a Result: made by a call, kept in a binding, or awaited",
       "use norvane::effect;\nfn f() -> Result<f64, String> { Ok(1.0) }\n"
       "pub async fn main() -> Result<f64, String> {\n  let a = f().unwrap_or_else(|_| 0.0);\n"
       "  let r = f();\n  let b = r.unwrap_or_else(|_| 0.0);\n"
       "  let c: f64 = effect(\"k\", || 1.0).await.unwrap_or_else(|_| 2.0);\n  Ok(a + b + c)\n}\n",
       "program.rs:4:11: `.unwrap_or_else()` of a Result is not supported: its Err is thrown where "
       "it is made; match it, as in `match f(x) { Ok(v) => v, Err(_) => default }`\n"
       "program.rs:6:11: `.unwrap_or_else()` of a Result is not supported: its Err is thrown where "
       "it is made; match it, as in `match f(x) { Ok(v) => v, Err(_) => default }`\n"
       "program.rs:7:16: `.unwrap_or_else()` of a Result is not supported: its Err is thrown where "
       "it is made; match it, as in `match f(x) { Ok(v) => v, Err(_) => default }`"},
      {"a Result kept in a binding and unwrapped",
       "fn check(x: f64) -> Result<f64, String> { Ok(x) }\n"
       "pub async fn main() -> Result<f64, String> {\n  let r = check(1.0);\n  Ok(r.unwrap())\n}\n",
       "program.rs:4:6: `r` holds a Result, which is taken apart only where it is made: write "
       "`f(x).unwrap()` or `match f(x) { Ok(v) => …, Err(e) => … }`"},
      {"unwrap of a Result whose Err is no String",
       "fn check(x: f64) -> Result<f64, f64> { Ok(x) }\n"
       "pub async fn main() -> Result<f64, String> { Ok(check(1.0).unwrap()) }\n",
       "program.rs:2:49: `.unwrap()` of this Result is not supported: its Err is written as Rust's "
       "`{:?}` writes it for a String error only; match it, as in `match f(x) { Ok(v) => v, "
       "Err(e) => … }`"},
      {"map_err of an Option",
       "fn half(x: f64) -> Option<f64> { Some(x) }\n"
       "pub async fn main() -> Result<f64, String> { Ok(half(1.0).map_err(|e| e)?) }\n",
       "program.rs:2:49: `.map_err()` takes a Result where it is made: a call of a function of the "
       "program that returns one, or an awaited operation"},
      {"tuples compared whole", "let a = (1.0, 2.0);\nlet b = (1.0, 3.0);\nOk(a < b)",
       "program.rs:6:4: tuples are compared only as a sort's key: compare their elements, as in "
       "`a.0 < b.0 || (a.0 == b.0 && a.1 < b.1)`"},
      {"collect into a String",
       "let v = vec![1.0];\nlet s: String = v.iter().map(|x| x.to_string()).collect();\nOk(s)",
       "program.rs:5:8: `.collect()` gathers into a `Vec` only: collect into `Vec<_>`, and join "
       "strings with `.join(\"\")`"},
      {"sorting by a String key",
       "let mut v = vec![String::from(\"b\")];\nv.sort_by_key(|s| format!(\"{}\", s));\nOk(v)",
       "program.rs:5:15: sorting by a String key is not supported: `<` and `>` compare numbers "
       "only; sort by a number, or sort in an effect"},
      {"a closure that returns from inside a chain",
       "let v = vec![1.0];\nlet n: f64 = v.iter().map(|x| { return *x; }).sum();\nOk(n)",
       "program.rs:5:27: this closure runs in place inside the loop: `return`, `break` and "
       "`continue` would leave the function or the loop around it; write its value as an "
       "expression"},
      {"a constant computed by a call",
       "fn f() -> f64 { 1.0 }\nconst RATE: f64 = f();\n"
       "pub async fn main() -> Result<f64, String> { Ok(RATE) }\n",
       "program.rs:2:19: a constant's value is built from literals, vectors, struct literals, "
       "arithmetic and earlier constants: compute anything else in a function"},
      {"a macro the subset lacks", "println!(\"hi\");\nOk(String::new())",
       "program.rs:4:1: the macro `println!` is not supported: the subset has `vec!`, `format!` "
       "and `json!`"},
      {"a format spec", "let x = 1.0;\nOk(format!(\"{x:?}\"))",
       "program.rs:5:12: format specifications such as `{x:?}` are not supported: write `{}`, "
       "`{name}`, a precision `{:.2}` or the width of a number `{:>8.2}`"},
      {"a precision beyond what is written exactly", "let x = 1.0;\nOk(format!(\"{:.12}\", x))",
       "program.rs:5:12: `{:.12}` asks for more digits than the engine writes exactly: at most 11"},
      {"a width of text", "let name = String::from(\"ada\");\nOk(format!(\"{:<12}|\", name))",
       "program.rs:5:12: a width pads numbers only: the engine cannot count the characters of text; "
       "pad text inside an effect callback, as in `let line: String = effect(\"line\", move || "
       "format!(\"{:<12}\", name)).await?;`"},
      {"a width wider than the tables", "let x = 1.0;\nOk(format!(\"{:>40.2}\", x))",
       "program.rs:5:12: `{:>40.2}` asks for a width of more than 32 characters"},
      {"a width of a value of no known type", "let v: Value = json!(1);\nOk(format!(\"{:>8}\", v))",
       "program.rs:5:12: a width pads a number the compiler sees: write the value's type, as in "
       "`let n: f64 = …;`, or a precision, as in `{:>8.2}`"},
      {"a regular expression", "let re = Regex::new(\"^a\");\nOk(String::new())",
       "program.rs:4:10: regular expressions are not supported: the engine has no operation for "
       "them; test the text in an effect"},
      {"a date", "let today = chrono::Utc::now();\nOk(String::new())",
       "program.rs:4:13: dates and clocks are not supported: a program gives the same result each "
       "time it is replayed; read the time in an effect"},
      {"a clock", "let t = std::time::SystemTime::now();\nOk(String::new())",
       "program.rs:4:9: dates and clocks are not supported"},
      {"randomness", "let n: f64 = rand::random();\nOk(n)",
       "program.rs:4:14: randomness is not supported: a program gives the same result each time it "
       "is replayed; draw the number in an effect"},
      {"min of Strings",
       "let a = String::from(\"a\");\nlet b = String::from(\"b\");\nOk(a.min(b))",
       "program.rs:6:4: `.min()` of Strings is not supported: `<` and `>` compare numbers only; "
       "compare numbers, or do it in an effect"},
      {"break outside a loop", "break;\nOk(String::new())",
       "program.rs:4:1: `break` outside a loop"},
      {"an unknown label", "loop { break 'out; }\nOk(String::new())",
       "program.rs:4:8: no enclosing loop is labelled `'out`"},
      {"an unknown name", "Ok(missing)", "program.rs:4:4: `missing` is not defined"},
      {"an unknown function", "Ok(missing(1.0))",
       "program.rs:4:4: `missing` is not a function of this program"},
      {"an operation not imported",
       "pub async fn main() -> Result<f64, String> {\n  sleep(1.0).await;\n  Ok(1.0)\n}\n",
       "program.rs:2:3: `sleep` is not imported: add `use norvane::{sleep};`"},
      {"a wrong argument count",
       "use norvane::sleep;\nfn f(a: f64) -> f64 { a }\npub async fn main() -> Result<f64, String> "
       "{ Ok(f(1.0, 2.0)) }\n",
       "program.rs:3:49: `f` takes 1 argument(s), 2 given"},
      {"Ok as a plain value", "let r = Ok(1.0);\nOk(String::new())",
       "program.rs:4:9: `Ok(…)` is only supported as a function's result: its last expression or "
       "`return Ok(…)`"},
      {"while let", "let x = 1.0;\nwhile let Some(y) = x { }\nOk(String::new())",
       "program.rs:5:7: `while let` is not supported: use `while` or `loop`"},
      {"an unterminated string", "let s = \"abc;\nOk(s)",
       "program.rs:4:9: this string is never closed"},
      {"a group of something else", "let v = join_all(vec![1.0]).await?;\nOk(v)",
       "program.rs:4:23: a `join_all` group holds effect, sleep, wait_for_event and invoke calls, "
       "not awaited"},
      {"two functions whose one call passes the budget: both at once",
       "use norvane::sleep;\nfn helper() -> f64 {\n" + long_body + "1.0\n}\nfn other() -> f64 {\n" +
           long_body + "2.0\n}\npub async fn main() -> Result<f64, String> { Ok(helper() + other()) }\n",
       "program.rs:45:15: 362 instructions run between two durable operations here; the engine "
       "runs at most 255\n"
       "program.rs:108:15: 362 instructions run between two durable operations here; the engine "
       "runs at most 255"},
      {"a missing semicolon", "let x = 1.0\nOk(x)", "program.rs:5:1: expected `;`, found `Ok`"},
      {"a type alias inside a function", "type Total = f64;\nOk(String::new())",
       "program.rs:4:1: items inside a function are not supported: declare them at the top of the "
       "file"},
      {"a whole value written through a `&mut` of a vector",
       "fn clear(v: &mut Vec<f64>) { *v = vec![]; }\n"
       "pub async fn main() -> Result<f64, String> { Ok(1.0) }\n",
       "program.rs:1:30: writing through `*v` is supported where `v` is a `&mut` parameter of type "
       "f64, bool or String, a `let v = &mut …;` or a `for v in &mut …` binding: assign to the "
       "place itself, or return the new value"},
      {"a String changed through a borrow the compiler does not follow",
       "let mut o = Some(String::new());\nif let Some(s) = &mut o { s.push_str(\"a\"); }\n"
       "Ok(String::new())",
       "program.rs:5:27: `s` is not declared `mut`, so `.push_str()` would change the String it "
       "borrows"},
      {"a `&mut` of an f64 kept in a vector", "let mut a = 1.0;\nlet v = vec![&mut a];\nOk(a)",
       "program.rs:5:14: a `&mut` of an f64, bool or String is supported as a function's "
       "argument, in `let r = &mut …;` and in `for x in &mut …`: borrow it there"},
      {"a closure taking a `&mut` of an f64", "let f = |x: &mut f64| *x += 1.0;\nOk(1.0)",
       "program.rs:4:13: a closure cannot take a `&mut` of an f64, bool or String: write a "
       "function `fn name(x: &mut f64)`, or return the new value"},
      {"a `&mut` of an f64 returned",
       "fn pick(v: &mut Vec<f64>) -> &mut f64 { &mut v[0] }\n"
       "pub async fn main() -> Result<f64, String> { Ok(1.0) }\n",
       "program.rs:1:30: returning a `&mut` of anything but a vector or a struct is not "
       "supported: return the value"},
      {"a function taking a `&mut` of an f64 used as a value",
       "fn inc(x: &mut f64) { *x += 1.0; }\n"
       "pub async fn main() -> Result<f64, String> { let f = inc; Ok(1.0) }\n",
       "program.rs:2:54: `inc` takes a `&mut` of an f64, bool or String, so it is called by name "
       "only: `inc(&mut x)`"},
      {"a `&mut` borrow taken apart", "let mut t = (1.0, 2.0);\nlet (a, b) = &mut t;\nOk(a)",
       "program.rs:5:5: a `&mut` borrow binds one name: `let r = &mut …;`"},
      {"an array pushed to", "let mut a = [1.0, 2.0];\na.push(3.0);\nOk(a[2])",
       "program.rs:5:1: an array has a fixed length, so `.push()` is not supported on it: use a "
       "vector, `vec![…]`"},
      {"a format argument index past any list", "let x = 1.0;\nOk(format!(\"{99999999999999999999}\", x))",
       "program.rs:5:12: no argument for `{99999999999999999999}` in this format string"},
      {"a byte literal", "let c = b'a';\nOk(c)",
       "program.rs:4:9: byte literals are not supported: numbers are f64; write the number"},
      {"a string method with a character",
       "let s: String = String::from(\"a b\");\nOk(s.replace(' ', \"_\"))",
       "program.rs:5:4: the method `.replace()` is not supported: the engine has no operation on "
       "the characters of a string; do text work inside an effect callback, as in `let clean: "
       "String = effect(\"clean\", move || text.trim().to_string()).await?;`"},
      {"a range of characters", "let n = match 'c' { 'a'..='z' => 1.0, _ => 2.0 };\nOk(n)",
       "program.rs:4:21: a range of characters is not supported: `<` and `>` compare numbers "
       "only; list the characters with `|`, as in `'a' | 'b' => …`"},
      {"a copy of an element of a chain over elements the compiler cannot see",
       "let f = |x| x;\nlet made = vec![f([1.0, 2.0])];\n"
       "let m: Vec<[f64; 2]> = made.iter().map(|r| { let mut c = *r; c[1] = 6.0; c }).collect();\n"
       "Ok(m[0][0])",
       "program.rs:6:58: `r` may be an array or tuple, which Rust copies here, but the compiler "
       "cannot tell"},
      {"a closure's parameter without a type, copied in its body",
       "let g = |r| { let mut c = r; c[1] = 7.0; c };\nOk(g([1.0, 2.0])[0])",
       "program.rs:4:27: `r` may be an array or tuple, which Rust copies here, but the compiler "
       "cannot tell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here any `fn ` marks a whole file. So "no entry", which declares only `fn helper`, is
    // compiled as written, with no entry wrapped around it.
    const bool whole = c.source.find("fn ") != std::string::npos;
    const auto artifact = compile(whole ? c.source : entry(c.source), "program.rs");
    // Fatal: a case that compiles ends the test, since error() may not be read from a value.
    ASSERT_FALSE(artifact.has_value());
    // A prefix match. The expected text may stop partway: "a clock" stops after "dates and clocks
    // are not supported" although the report goes on, and others stop before the refusals that
    // follow the first.
    EXPECT_TRUE(artifact.error().display().starts_with(c.expected)) << artifact.error().display();
  }
}

// What an effect closure uses but declares itself, and what only names a
// type, is no capture: the program compiles and its effect gets the rest.
TEST(RustPrograms, EffectInputsAreTheClosuresFreeBindings) {
  // The effect closure declares total, i, x, twice and none itself, and `f64` and `Option` only
  // name types. Its free bindings are user_id and amount, so only those two form the effect's
  // input.
  const std::string source =
      "use norvane::effect;\n"
      "pub async fn main(user_id: String, amount: f64) -> Result<Value, String> {\n"
      "    let r = effect(\"echo\", move || {\n"
      "        let mut total: f64 = 0.0;\n"
      "        for (i, x) in vec![1.0f64, 2e-1].iter().enumerate() { total += x * i as f64; }\n"
      "        let twice = |y: f64| -> f64 { y * 2.0 };\n"
      "        let none: Option<f64> = None;\n"
      "        format!(\"{user_id} {}\", twice(amount + total))\n"
      "    }).await?;\n"
      "    Ok(r)\n}\n";
  // The two arguments bind in order to user_id and amount. "echo" returns the input object, so the
  // outcome holds exactly those two members and nothing the closure declared.
  EXPECT_EQ(run(source, {Value::string("u1"), Value::number(2)}),
            R"(completed {"amount":2,"user_id":"u1"})");
}

// Every refusal of a file at once, each at its place with the fix; inputs
// built to exhaust a recursive descent are refused at the construct that
// nests too deeply.
TEST(RustPrograms, RefusalsNameTheirPlaceAndFix) {
  // Repeats a text a given number of times, for the deep nesting, the long chains and the padding
  // inputs.
  const auto repeat = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  std::string many;
  for (int i = 0; i < 25; ++i) many += "let n" + std::to_string(i) + ": f32 = 1.0;\n";
  const struct {
    const char* name;
    // Holds a body unless it contains `fn `, and then a whole file.
    std::string body;  // of `main`, or a whole file when it declares `fn`
    // The first refusal's "line:column", without the file name.
    std::string place;
    // A piece of the report that must appear anywhere in it: the advice, or the rest of the list.
    std::string fix;
  } cases[] = {
      {"a macro that joins", "let (a, b) = tokio::try_join!(x, y)?;\nOk(a)", "4:14",
       "the macro `tokio::try_join!` is not supported: run the operations at once with "
       "`join_all(vec![…]).await?`"},
      {"a macro that selects", "let a = select!(x);\nOk(a)", "4:9",
       "with `race(vec![…]).await?`"},
      {"an effect closure with a return type",
       "let v = effect(\"k\", move || -> f64 { 1.0 }).await?;\nOk(v)", "4:29", "drop `-> …`"},
      {"an effect with a turbofish", "let v = effect::<f64>(\"k\", || 1.0).await?;\nOk(v)",
       "4:15", "drop `::<…>`"},
      {"parentheses", "let x = " + repeat("(", 3000) + "1.0" + repeat(")", 3000) + ";\nOk(x)",
       "4:208", "nests too deeply"},
      {"blocks", "let x = " + repeat("{", 3000) + "1.0" + repeat("}", 3000) + ";\nOk(x)", "4:207",
       "nests too deeply"},
      {"vec!", "let x = " + repeat("vec![", 3000) + "1.0" + repeat("]", 3000) + ";\nOk(x)",
       "4:1004", "nests too deeply"},
      {"closures", "let f = " + repeat("|| ", 3000) + "1.0;\nOk(f)", "4:606", "nests too deeply"},
      {"ifs", "let x = 1.0;\n" + repeat("if x > 0.0 {", 3000) + repeat("}", 3000) + "\nOk(x)",
       "5:1192", "nests too deeply"},
      {"else ifs",
       "let x = 1.0;\nlet y = if x > 0.0 { 1.0 }" + repeat(" else if x > 1.0 { 2.0 }", 3000) +
           " else { 3.0 };\nOk(y)",
       "5:4726", "nests too deeply"},
      {"unary operators", "let x = " + repeat("-", 3000) + "1.0;\nOk(x)", "4:208",
       "nests too deeply"},
      {"indexes", "let v = vec![1.0];\nlet y = v" + repeat("[0]", 16000) + ";\nOk(y)", "5:602",
       "nests too deeply"},
      {"types", "let v: " + repeat("Vec<", 3000) + "f64" + repeat(">", 3000) + " = vec![];\nOk(v)",
       "4:804", "nests too deeply"},
      // A flat chain nests to the left: each operator one level deeper.
      {"a chain of `*`", "let x = 2.0;\nlet y: f64 = x" + repeat(" * x", 9999) + ";\nOk(y)",
       "5:812", "nests too deeply"},
      {"a chain of `+`", "let x = 2.0;\nlet y: f64 = x" + repeat(" + x", 9999) + ";\nOk(y)",
       "5:812", "nests too deeply"},
      {"a chain of `||`", "let b = true;\nlet y = b" + repeat(" || b", 9999) + ";\nOk(y)",
       "5:1006", "nests too deeply"},
      {"a chain of `&&`", "let b = true;\nlet y = b" + repeat(" && b", 9999) + ";\nOk(y)",
       "5:1006", "nests too deeply"},
      {"a chain of String `+`",
       "let s = String::from(\"a\");\nlet y = s.clone()" + repeat(" + &s", 9999) + ";\nOk(y)",
       "5:1012", "nests too deeply"},
      {"a chain of casts", "let x = 2.0;\nlet y = x" + repeat(" as f64", 9999) + ";\nOk(y)",
       "5:1400", "nests too deeply"},
      {"a file over 1 MiB", "let x = 1.0;\n" + repeat("// padding\n", 100000) + "Ok(x)", "1:1",
       "the file is larger than 1 MiB (1100164 bytes); split it into programs"},
      {"all refusals at once",
       "trait A {}\nuse norvane::sleep;\npub async fn main() -> Result<f64, String> {\n"
       "let x: f32 = 1.0;\nlet y = unsafe { 1.0 };\nOk(x)\n}\nenum B {}\n",
       "1:1",
       "`trait` items are not supported: write functions, structs, `impl` blocks and constants\n"
       "program.rs:4:8: `f32` is not supported: numbers are f64\n"
       "program.rs:5:9: `unsafe` is not supported\n"
       "program.rs:8:1: `enum` items are not supported: write functions"},
      {"all refusals of the lowering at once",
       "let a = missing;\nlet b = a + other;\nlet s = String::from(\"x\");\nOk(s.to_uppercase())",
       "4:9",
       "`missing` is not defined\nprogram.rs:5:13: `other` is not defined\n"
       "program.rs:7:4: the method `.to_uppercase()` is not supported"},
      {"at most 20 refusals follow the first", many + "Ok(1.0)", "4:9",
       "program.rs:24:10: `f32` is not supported: numbers are f64\nand 4 more refusals not shown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool whole = c.body.find("fn ") != std::string::npos;
    // The 1 MiB case is wrapped: 143 bytes of head, 13 of `let x = 1.0;\n`, 1,100,000 of padding,
    // 5 of `Ok(x)` and 3 of the closing, 1100164 in all. That is above compile()'s limit of
    // 1,048,576 bytes, so it is refused at 1:1 before any lexing.
    const auto artifact = compile(whole ? c.body : entry(c.body), "program.rs");
    ASSERT_FALSE(artifact.has_value());
    const std::string shown = artifact.error().display();
    // The report must start with the first refusal's place and a colon. Printing only 300
    // characters keeps the output short when a report lists many refusals.
    EXPECT_TRUE(shown.starts_with("program.rs:" + c.place + ": ")) << shown.substr(0, 300);
    // The advice or the later refusals may sit anywhere in the report, not only in the first
    // message.
    EXPECT_NE(shown.find(c.fix), std::string::npos) << shown.substr(0, 300);
  }
}

// A refusal leaves the compiler as it found it: what follows is judged on
// its own, with no refusal that only echoes it.
// Each refusal that proposes what to write instead: the proposed form
// compiles.
TEST(RustPrograms, ProposedRewritesCompile) {
  const struct {
    const char* name;
    std::string refused;  // body of `main`
    // Searched for anywhere in the report of `refused`.
    std::string says;     // a piece of the refusal that proposes the rewrite
    // The proposed form, also a body of main; it must compile.
    std::string rewrite;
  } cases[] = {
      {"effects pushed to a vector for a group",
       "let mut jobs = Vec::new();\njobs.push(effect(\"a\", || 1.0));\n"
       "jobs.push(effect(\"b\", || 2.0));\nlet v = join_all(jobs).await?;\nOk(String::new())",
       "join_all(vec![effect(…), effect(…)]).await?",
       "let (a, b): (f64, f64) = join_all(vec![effect(\"a\", || 1.0), effect(\"b\", || 2.0)])"
       ".await?;\nOk(format!(\"{} {}\", a, b))"},
      {"a group of a vector built apart",
       "let jobs = vec![1.0];\nlet v = join_all(jobs).await?;\nOk(String::new())",
       "join_all(vec![effect(\"a\", || …), effect(\"b\", || …)]).await?",
       "let (a, b): (f64, f64) = join_all(vec![effect(\"a\", || 1.0), effect(\"b\", || 2.0)])"
       ".await?;\nOk(format!(\"{} {}\", a, b))"},
      {"text sliced by a range",
       "let name: String = String::from(\"abcdef\");\nlet s = &name[..3];\nOk(s.to_string())",
       "effect(\"short\", move || name[..3].to_string()).await?",
       "let name: String = String::from(\"abcdef\");\n"
       "let short: String = effect(\"short\", move || name[..3].to_string()).await?;\nOk(short)"},
      {"text indexed",
       "let name: String = String::from(\"abc\");\nlet c = name[0];\nOk(c.to_string())",
       "effect(\"first\", move || name[..1].to_string()).await?",
       "let name: String = String::from(\"abc\");\n"
       "let first: String = effect(\"first\", move || name[..1].to_string()).await?;\nOk(first)"},
      {"a copy the compiler cannot see",
       "let f = |x| x;\nlet made = vec![f([1.0, 2.0])];\n"
       "let m: Vec<[f64; 2]> = made.iter().map(|r| { let mut c = *r; c[1] = 6.0; c }).collect();\n"
       "Ok(m.len().to_string())",
       "write the type where its value is made",
       "let f = |x: [f64; 2]| x;\nlet made = vec![f([1.0, 2.0])];\n"
       "let m: Vec<[f64; 2]> = made.iter().map(|r| { let mut c = *r; c[1] = 6.0; c }).collect();\n"
       "Ok(m.len().to_string())"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is wrapped by entry(), so both the refused form and the rewrite are bodies of
    // main.
    const auto refused = compile(entry(c.refused), "program.rs");
    ASSERT_FALSE(refused.has_value());
    // The report must contain the proposal itself, so the wording a user is told to follow is tied
    // to a form that is checked just below.
    EXPECT_NE(refused.error().display().find(c.says), std::string::npos)
        << refused.error().display();
    const auto rewritten = compile(entry(c.rewrite), "program.rs");
    // The rewrite is only compiled here, not run, so the check is that the proposed form leaves no
    // refusal.
    EXPECT_TRUE(rewritten.has_value()) << rewritten.error().display();
  }
}

TEST(RustPrograms, RefusalsLeaveNothingBehind) {
  const struct {
    const char* name;
    std::string source;
    // Compared as the whole display, not as a prefix.
    std::string shown;  // the whole report
  } cases[] = {
      {"inside a constant's value",
       "struct Plan { name: String, price: f64 }\nconst P: Plan = Plan { name: \"x\" };\n"
       "pub async fn main() -> Result<f64, String> {\n    let p = P;\n    let b = 1.0;\n"
       "    let c = b + 2.0;\n    Ok(c)\n}\n",
       "program.rs:2:17: the field `price` of `Plan` is missing"},
      {"inside an `impl` block",
       "struct Order { total: f64 }\nimpl Order {\n    fn deep(&self) -> f64 { " +
           std::string(201, '(') + "1.0" + std::string(201, ')') +
           " }\n}\nfn helper(&self) -> f64 { 1.0 }\n"
           "pub async fn main() -> Result<f64, String> { Ok(1.0) }\n",
       "program.rs:3:228: the program nests too deeply to compile\n"
       "program.rs:5:11: `self` is the first parameter of a method in an `impl` block, and only "
       "there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto artifact = compile(c.source, "program.rs");
    ASSERT_FALSE(artifact.has_value());
    // Whole equality: the missing field of P's value is reported once, though main goes on to use
    // P. Nothing that only follows from the first refusal may be added.
    EXPECT_EQ(artifact.error().display(), c.shown);
  }
}

// A chain of methods that hand their receiver on costs the same time per
// link however long it is (the bench measures the time itself).
TEST(RustPrograms, LongCloneChainsCompile) {
  std::string chain;
  // 16000 `.clone()` calls on one receiver.
  for (int i = 0; i < 16000; ++i) chain += ".clone()";
  // A chain of clones of a String runs and gives back the original "a".
  EXPECT_EQ(run(entry("let s: String = String::from(\"a\");\nOk(s" + chain + ")")),
            R"(completed "a")");
  // The same chain on the iterator of a vector of vectors must be refused.
  const auto vector = compile(entry("let v = vec![vec![1.0]];\nOk(v.iter()" + chain + ")"), "p.rs");
  ASSERT_FALSE(vector.has_value());
  // The whole report is compared, so the chain yields one refusal, at 5:4 where `v` follows `Ok(`,
  // and no extra refusal from the other links.
  EXPECT_EQ(vector.error().display(),
            "p.rs:5:4: `.clone()` copies f64, bool and String values, and tuples, arrays and "
            "vectors of them, only: a struct, an Option or a vector inside another value is shared "
            "here, not copied");
}

}  // namespace
// One compile gives every refusal of a file, the front end's and the back
// end's: a function whose one call passes the budget, randomness, a clock.
TEST(RustPrograms, EveryRefusalInOneWave) {
  std::string source = "use norvane::sleep;\nfn helper() -> f64 {\nlet mut x = 0.0;\n";
  for (int i = 0; i < 80; ++i) source += "x = x + 1.0;\n";
  source +=
      "x\n}\npub async fn main() -> Result<f64, String> {\n  let n: f64 = rand::random();\n"
      "  let t = std::time::SystemTime::now();\n  Ok(helper())\n}\n";
  const auto artifact = compile(source, "program.rs");
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().display(),
            "program.rs:67:9: 324 instructions run between two durable operations here; the engine runs at most "
            "255\n"
            "program.rs:87:16: randomness is not supported: a program gives the same result each time it is "
            "replayed; draw the number in an effect, as in `let n: f64 = effect(\"draw\", || …).await?;`\n"
            "program.rs:88:11: dates and clocks are not supported: a program gives the same result each time it is "
            "replayed; read the time in an effect, as in `let now: String = effect(\"now\", || …).await?;`");
}

}  // namespace nrx_rust
