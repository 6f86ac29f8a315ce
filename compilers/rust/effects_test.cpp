// Effect closures as users write them. Each program is compiled by the
// front end and run through the driver, its effects answered by the effect
// harness generated from the same source; the same program built whole by
// rustc, its effects run in place, gives the answer to match. Or the
// compiler refuses the program, every refusal at its place in one wave.
//
// One cargo build for the whole table: every row's harness and every row's
// program are modules of one Rust program, which runs one row's harness or
// program per start.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "adapters/rust/harness.hpp"
#include "compilers/rust/compiler.hpp"
#include "compilers/rust/test_values.hpp"
#include "engine/host-sqlite/test_run.hpp"
#include "system/process.hpp"

namespace nrx_rust {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nrx_host_sqlite::HostError;
using nrx_host_sqlite::SqliteHost;
using test::Value;

// One table entry holds a label shown through SCOPED_TRACE, a whole Rust program with an async
// main, the outcome to expect, and main's arguments as a JSON array whose length fixes how many
// arguments build_rows passes.
struct Row {
  const char* name;
  std::string source;  // a whole program
  // Empty: what rustc's build of the program gives. Otherwise the outcome
  // ("error: …" for an effect that fails), or "refused: " and every refusal.
  std::string expected = "";
  // The default empty array makes main take no arguments on both sides. A row with parameters
  // gives one JSON element per parameter, in order.
  std::string args = "[]";  // main's arguments, as JSON
};

// The product's crate as the rustc build of a row sees it: an effect runs
// its closure in place, its value crossing as JSON, as the harness sends
// it; a Result's Ok is the value and its Err fails the effect.
constexpr std::string_view kStubCrate = R"(use serde::{de::DeserializeOwned, Serialize};

pub async fn effect<T: Serialize, R: DeserializeOwned>(
    _key: &str,
    f: impl FnOnce() -> T,
) -> Result<R, String> {
    let mut value = serde_json::to_value(f()).map_err(|e| e.to_string())?;
    if let Some(only) = value.as_object().filter(|o| o.len() == 1).cloned() {
        if let Some(error) = only.get("Err") {
            return Err(error.as_str().map(str::to_owned).unwrap_or_else(|| error.to_string()));
        }
        if let Some(ok) = only.get("Ok") {
            value = ok.clone();
        }
    }
    serde_json::from_value(value).map_err(|e| e.to_string())
}
)";

// Cargo manifest of the generated crate. The path dependency points at the stub written under
// norvane/, so each program module's `use norvane::effect` resolves to the in-place effect. The
// empty [workspace] table keeps cargo from taking a parent directory's manifest as this crate's
// workspace. Builds run --offline, so serde, serde_json and futures must already be in the local
// cargo cache.
constexpr std::string_view kRowsManifest = R"([package]
name = "effect_rows"
version = "0.1.0"
edition = "2021"

[dependencies]
serde = { version = "1", features = ["derive"] }
serde_json = "1"
futures = "0.3"
norvane = { path = "norvane" }

[workspace]
)";

// Template of main.rs. build_rows fills the two placeholders by plain string replacement rather
// than fmt::format, since the Rust text is full of braces. The binary takes the mode as its first
// argument and the row index as its second, reads one JSON document from standard input and prints
// one JSON line: result or error in harness mode, ok or err in program mode.
constexpr std::string_view kRowsMain = R"(
// Runs a row's main. Its futures never wait: polled until ready with a
// waker that does nothing, so that an effect may run an executor of its own.
fn run<F: std::future::Future>(future: F) -> F::Output {
    let mut context = std::task::Context::from_waker(futures::task::noop_waker_ref());
    let mut future = Box::pin(future);
    loop {
        if let std::task::Poll::Ready(value) = future.as_mut().poll(&mut context) {
            return value;
        }
    }
}

fn report<T: serde::Serialize>(result: Result<T, String>) -> serde_json::Value {
    match result {
        Ok(value) => serde_json::json!({ "ok": value }),
        Err(error) => serde_json::json!({ "err": error }),
    }
}

// `harness N`: one effect request of row N on standard input, answered as
// the harness program answers. `program N`: row N's main, its arguments on
// standard input.
fn main() {
    let args: Vec<String> = std::env::args().collect();
    let row: usize = args[2].parse().unwrap();
    let request: serde_json::Value = serde_json::from_reader(std::io::stdin().lock()).unwrap();
    if args[1] == "harness" {
        let key = request["key"].as_str().unwrap_or("");
        let input = &request["input"];
        let answer = match row {
{harness_arms}            _ => unreachable!(),
        };
        match answer {
            Ok(value) => println!("{}", serde_json::json!({ "result": value })),
            Err(error) => println!("{}", serde_json::json!({ "error": error })),
        }
    } else {
        let a = request.as_array().unwrap();
        let out = match row {
{program_arms}            _ => unreachable!(),
        };
        println!("{out}");
    }
}
)";

// Where the generated crates and cargo's target live: NORVANE_BUILD_DIR when set, else build,
// relative to the test's working directory.
fs::path build_dir() {
  const char* dir = std::getenv("NORVANE_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path("build");
}

// The program of every accepted row, built once; where it failed, why.
struct Rows {
  // Path of the built binary, meaningful only when error is empty.
  fs::path program;
  // Empty on success. Otherwise it holds the reason cargo could not start, or cargo's standard
  // error.
  std::string error;
};

// Rewrites the whole crate on every run and then runs one cargo build, which rebuilds only what
// changed. Each accepted row i becomes two modules, harness{i} and program{i}, so rows defining
// items of the same name do not collide. Its match arms are keyed by the row's own index. Refused
// rows get no modules and no arms, which leaves their indices to the unreachable arm.
Rows build_rows(const std::vector<Row>& rows) {
  const fs::path dir = build_dir() / "rust-effect-rows";
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "norvane" / "src");
  std::ofstream(dir / "Cargo.toml") << kRowsManifest;
  // The stub crate needs only serde and serde_json; its lib.rs is kStubCrate.
  std::ofstream(dir / "norvane" / "Cargo.toml")
      << "[package]\nname = \"norvane\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
         "[dependencies]\nserde = \"1\"\nserde_json = \"1\"\n";
  std::ofstream(dir / "norvane" / "src" / "lib.rs") << kStubCrate;
  // The crate-level allow must open main.rs, so the modules are written ahead of the template
  // text.
  std::string modules = "#![allow(warnings)]\n";
  std::string harness_arms;
  std::string program_arms;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows expecting refusals would not build against the stub crate: the last row imports
    // wait_for_event, which the stub does not define, and uses an unbound name.
    if (!rows[i].expected.empty() && rows[i].expected.starts_with("refused: ")) continue;
    const auto extraction = norvane_rust_extract::extract(rows[i].source);
    // The harness is generated from the row's own extraction. Its handlers_rs supplies the
    // norvane_dispatch(key, input) that the harness arm calls.
    const auto files = norvane_adapters::rust_harness::harness_files(extraction, "");
    modules += fmt::format("mod harness{} {{\n{}}}\n#[allow(warnings)]\nmod program{} {{\n{}}}\n", i,
                           files.handlers_rs, i, rows[i].source);
    // The harness arm calls row i's dispatch with the request's key, which becomes empty when
    // absent, and its input.
    harness_arms += fmt::format("            {0} => harness{0}::norvane_dispatch(key, input),\n", i);
    std::string call;
    // One deserializing argument per element of the row's args. For [["ada", "bo"], 5] this yields
    // two from_value(a[0]…) and from_value(a[1]…) calls, each followed by a comma, which a Rust
    // call allows. The target types come from main's parameters.
    for (std::size_t a = 0; a < json::parse(rows[i].args).size(); ++a) {
      call += fmt::format("serde_json::from_value(a[{}].clone()).unwrap(), ", a);
    }
    // The program arm drives main's future with run and turns its Result into ok or err through
    // report.
    program_arms += fmt::format(
        "            {0} => report(run(program{0}::main({1}))),\n", i, call);
  }
  std::string main(kRowsMain);
  // 14 is the length of "{harness_arms}", and also of "{program_arms}" on the next line: one
  // brace, twelve letters and underscores, one brace.
  main.replace(main.find("{harness_arms}"), 14, harness_arms);
  main.replace(main.find("{program_arms}"), 14, program_arms);
  std::ofstream(dir / "src" / "main.rs") << modules << main;
  // The target directory of the language rows: serde is built there once.
  const fs::path target = build_dir() / "rust-language-rows" / "target";
  const std::vector<std::string> args = {"build", "-q", "--offline", "--manifest-path",
                                         (dir / "Cargo.toml").string(), "--target-dir",
                                         target.string()};
  // Standard input is empty. A cargo that fails to start is reported by its error message and a
  // failed build by cargo's standard error; either way the test stops at the assertion on error.
  const auto built = norvane_system::paths::command_output("cargo", args, "");
  if (!built) return {{}, built.error().message()};
  if (!built->status.success()) return {{}, built->standard_error};
  // cargo names the binary after the manifest's package, under the debug profile of the shared
  // target directory.
  return {target / "debug" / "effect_rows", ""};
}

// One start of the rows' program: its answer as JSON.
json run_rows(const Rows& rows, std::string_view what, std::size_t row, const json& request) {
  // argv selects harness or program mode and the row, and the request travels on standard input as
  // JSON text.
  const std::vector<std::string> args = {std::string(what), std::to_string(row)};
  const auto ran = norvane_system::paths::command_output(rows.program.string(), args, request.dump());
  // A binary that could not start, or exited unsuccessfully as a Rust panic does, becomes a panic
  // object holding its standard error. That object has none of the keys that ours and rustc look
  // for.
  if (!ran || !ran->status.success()) {
    return {{"panic", ran ? ran->standard_error : ran.error().message()}};
  }
  // Parses without exceptions, so output that is not JSON gives a discarded value instead of
  // throwing out of the test.
  return json::parse(ran->standard_output, nullptr, false);
}

// The run through the driver, each effect answered by the row's harness.
std::string ours(const Rows& rows, std::size_t row, const std::string& source, const json& args) {
  // A compile error ends the row with "refused: " and the displayed refusals, the form the refused
  // rows expect.
  const auto artifact = compile(source, "row.rs");
  if (!artifact) return "refused: " + artifact.error().display();
  std::vector<Value> values;
  // main's arguments enter the driver as Values converted from the row's JSON.
  for (const json& arg : args) values.push_back(test::from_json(arg));
  return test::outcome(nrx_host_sqlite::test::run_artifact(
      *artifact, std::move(values), nrx_host_sqlite::test::Sync::off, [&](SqliteHost& host) {
        // Each effect the driver meets starts the rows binary anew in harness mode, passing the
        // effect's key and its input converted to JSON.
        host.set_effect_provider([&](std::string_view key, const Value& input,
                                     const nrx_host_sqlite::EffectCaller&)
                                     -> std::expected<Value, HostError> {
          const json answer =
              run_rows(rows, "harness", row, {{"key", key}, {"input", test::to_json(input)}});
          // A result becomes the effect's value. Anything else fails the effect with the harness's
          // error text, or with the whole answer dumped, as for a panic object.
          if (answer.contains("result")) return test::from_json(answer["result"]);
          return std::unexpected(HostError(answer.value("error", answer.dump())));
        });
      }));
}

// rustc's answer in the form of `ours`.
std::string rustc(const Rows& rows, std::size_t row, const json& args) {
  // Runs the row's main as rustc built it, with the same JSON arguments.
  const json answer = run_rows(rows, "program", row, args);
  // The ok value goes through the same Value conversion as the driver's values before printing, so
  // both sides render it alike. An err gives "failed: " with its text.
  if (answer.contains("ok")) return "completed " + test::to_json(test::from_json(answer["ok"])).dump();
  if (answer.contains("err")) return "failed: " + answer["err"].get<std::string>();
  // A panic or an unparsable answer comes back as its JSON dump, which then shows in the failure
  // message.
  return answer.dump();
}

TEST(RustEffects, ClosuresBuildAndAnswerAsRustcDoes) {
  // Builds need cargo at that fixed path; without it the whole table is skipped rather than
  // failed.
  if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "Debian's cargo is not installed";
  ::signal(SIGPIPE, SIG_IGN);
  // Rows with an empty expectation must match the rustc build. The others name a literal outcome,
  // and the last one expects only compile refusals, so it is left out of the cargo build.
  const std::vector<Row> rows = {
      {"a comment and string literals name no capture; plain types",
       "use norvane::effect;\n\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    let mut notes = String::new();\n"
       "    notes.push_str(\"paper\");\n"
       "    let unit = \"kg\";\n"
       "    let weight = 2.5;\n"
       "    let line: String = effect(\"note\", move || {\n"
       "        // printer offline tonight: queue the note\n"
       "        let queued = \"printer queue\"; /* not the printer */\n"
       "        format!(\"{notes} {weight}{unit} {queued}\")\n"
       "    }).await?;\n"
       "    Ok(line)\n"
       "}\n"},
      {"names the closure binds itself: match arms, if let, let patterns, for, parameters, _",
       "use norvane::effect;\n\n"
       "pub async fn main() -> Result<f64, String> {\n"
       "    let prices = vec![1.5, 2.5, 4.0];\n"
       "    let best: f64 = effect(\"best\", move || {\n"
       "        let top = match prices.iter().cloned().reduce(f64::max) { Some(r) => r, None => 0.0 };\n"
       "        let mut sum = 0.0;\n"
       "        for (i, p) in prices.iter().enumerate() { if let Some(_) = Some(i) { sum += p; } }\n"
       "        let (low, _) = (prices[0], prices[1]);\n"
       "        let twice = |x: f64| x * 2.0;\n"
       "        twice(top) + sum + low\n"
       "    }).await?;\n"
       "    Ok(best)\n"
       "}\n"},
      {"typed captures: parameters, a tuple pattern; an integer literal's type is rustc's",
       "use norvane::effect;\n\n"
       "pub async fn main(names: Vec<String>, limit: u32) -> Result<String, String> {\n"
       "    let (sep, upper): (String, bool) = (String::from(\"-\"), true);\n"
       "    let n = 7;\n"
       "    let text: String = effect(\"join\", move || {\n"
       "        let joined = names.join(&sep);\n"
       "        let shown = if upper { joined.to_uppercase() } else { joined };\n"
       "        format!(\"{shown} {} {}\", limit / 2, n / 2)\n"
       "    }).await?;\n"
       "    Ok(text)\n"
       "}\n",
       "", R"([["ada", "bo"], 5])"},
      {"the program's struct, impl, function and constant reach the harness",
       "use norvane::effect;\n"
       "use serde::{Deserialize, Serialize};\n"
       "use serde_json::{json, Value};\n\n"
       "const RATE: f64 = 0.25;\n\n"
       "#[derive(Serialize, Deserialize, Debug, Clone)]\n"
       "struct Line {\n    name: String,\n    price: f64,\n    qty: u32,\n}\n\n"
       "impl Line {\n    fn total(&self) -> f64 {\n        self.price * self.qty as f64\n    }\n}\n\n"
       "fn taxed(amount: f64) -> f64 {\n    amount * (1.0 + RATE)\n}\n\n"
       "pub async fn main() -> Result<Value, String> {\n"
       "    let line = Line { name: String::from(\"pen\"), price: 2.0, qty: 3 };\n"
       "    let bill: f64 = effect(\"bill\", || taxed(line.total())).await?;\n"
       "    let more: Line = effect(\"more\", move || Line { qty: line.qty * 2, ..line.clone() }).await?;\n"
       "    Ok(json!({\"bill\": bill, \"more\": more}))\n"
       "}\n"},
      {"a struct without serde's derives crosses all the same",
       "use norvane::effect;\n\n"
       "#[derive(Debug, Clone)]\n"
       "struct Point {\n    x: f64,\n    y: f64,\n}\n\n"
       "fn norm(p: &Point) -> f64 {\n    p.x.abs() + p.y.abs()\n}\n\n"
       "pub async fn main() -> Result<f64, String> {\n"
       "    let p = Point { x: 3.0, y: 4.0 };\n"
       "    let n: f64 = effect(\"norm\", move || norm(&p).sqrt()).await?;\n"
       "    Ok(n)\n"
       "}\n"},
      {"items only the effects use are any Rust: the harness alone runs them",
       "use norvane::effect;\n"
       "use std::collections::HashMap;\n\n"
       "#[derive(Debug)]\n"
       "enum Mood {\n    Calm,\n    Loud(u32),\n}\n\n"
       "fn shout(text: &str, mood: &Mood) -> String {\n"
       "    match mood {\n"
       "        Mood::Calm => text.trim().to_string(),\n"
       "        Mood::Loud(n) => text.trim().to_uppercase() + &\"!\".repeat(*n as usize),\n"
       "    }\n"
       "}\n\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    let text = String::from(\" hi \");\n"
       "    let said: String = effect(\"say\", move || {\n"
       "        let mut seen: HashMap<&str, usize> = HashMap::new();\n"
       "        *seen.entry(\"hi\").or_insert(0) += 1;\n"
       "        format!(\"{} {}\", shout(&text, &Mood::Loud(2)), seen[\"hi\"])\n"
       "    }).await?;\n"
       "    Ok(said)\n"
       "}\n"},
      {"futures and serde inside effects",
       "use norvane::effect;\n"
       "use futures::future::{join_all, ready};\n"
       "use serde_json::{json, Value};\n\n"
       "pub async fn main() -> Result<Value, String> {\n"
       "    let base = 10.0;\n"
       "    let parts: Vec<f64> = effect(\"parts\", move || {\n"
       "        futures::executor::block_on(join_all(vec![ready(base), ready(base + 1.0)]))\n"
       "    }).await?;\n"
       "    let doc: String = effect(\"doc\", move || serde_json::to_string(&json!({\"base\": base})).unwrap()).await?;\n"
       "    Ok(json!({\"parts\": parts, \"doc\": doc}))\n"
       "}\n"},
      {"return and ? leave the closure; a Result's Ok is the value",
       "use norvane::effect;\n"
       "use serde_json::{json, Value};\n\n"
       "pub async fn main() -> Result<Value, String> {\n"
       "    let xs = vec![3.0, 12.0];\n"
       "    let text = \"2.5\";\n"
       "    let first: Option<f64> = effect(\"first\", move || {\n"
       "        let x = xs.first()?;\n"
       "        if *x > 10.0 {\n            return None;\n        }\n"
       "        Some(x * 2.0)\n"
       "    }).await?;\n"
       "    let parsed: f64 = effect(\"parse\", move || text.parse::<f64>().map_err(|e| e.to_string())).await?;\n"
       "    Ok(json!([first, parsed]))\n"
       "}\n"},
      {"an Err the closure gives fails the effect with its text",
       "use norvane::effect;\n\n"
       "pub async fn main() -> Result<f64, String> {\n"
       "    let text = \"abc\";\n"
       "    let parsed: f64 = effect(\"parse\", move || text.parse::<f64>().map_err(|e| e.to_string())).await?;\n"
       "    Ok(parsed)\n"
       "}\n",
       "error: invalid float literal"},
      {"a capture bound by if let takes the type of what it takes apart",
       "use norvane::effect;\n\n"
       "pub async fn main() -> Result<String, String> {\n"
       "    let found: Option<String> = Some(String::from(\"ada\"));\n"
       "    let mut out = String::new();\n"
       "    if let Some(name) = found {\n"
       "        let greeting: String = effect(\"greet\", move || format!(\"hi {name}\")).await?;\n"
       "        out.push_str(&greeting);\n"
       "    }\n"
       "    Ok(out)\n"
       "}\n"},
      {"what the harness cannot build is refused at its place, all at once",
       "use norvane::{effect, wait_for_event};\n\n"
       "pub async fn main() -> Result<f64, String> {\n"
       "    let r = wait_for_event(\"rate\").await?;\n"
       "    let scale = |x: f64| x * 3.0;\n"
       "    let s = scale(2.0);\n"
       "    let v: f64 = effect(\"v\", move || scale(r) + s + missing).await?;\n"
       "    let w = String::from(\"a\").to_uppercase();\n"
       "    Ok(v)\n"
       "}\n",
       "refused: row.rs:4:5: the effect closure at line 7 captures `r`, whose type the effect "
       "harness cannot tell from where it is bound: write it there, as in `let r: <its type> = …;`\n"
       "row.rs:6:5: the effect closure at line 7 captures `s`, whose type the effect harness "
       "cannot tell from where it is bound: write it there, as in `let s: f64 = …;`\n"
       "row.rs:7:38: the effect closure uses `scale`, a closure of the program, which cannot "
       "travel in the effect's input: write `scale` as a function of the file (`fn scale(…) -> … "
       "{ … }`), which the effect harness takes along\n"
       "row.rs:7:53: the effect closure captures `missing`, which is not a binding here\n"
       "row.rs:8:13: the method `.to_uppercase()` is not supported: the engine has no operation on "
       "the characters of a string; do text work inside an effect callback, as in `let clean: "
       "String = effect(\"clean\", move || text.trim().to_string()).await?;`"},
  };
  // All rows are built in one cargo build before any row runs, and a failed build fails the test
  // with cargo's message.
  const Rows built = build_rows(rows);
  ASSERT_TRUE(built.error.empty()) << built.error;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Parsed again here for the driver; build_rows parsed the same text only to count arguments.
    const json args = json::parse(row.args);
    const std::string got = ours(built, i, row.source, args);
    // An empty expectation is resolved by running the rustc build of the same row with the same
    // arguments.
    EXPECT_EQ(got, row.expected.empty() ? rustc(built, i, args) : row.expected);
    // Guards against both sides failing alike: a row that expects rustc's answer must also
    // complete.
    EXPECT_TRUE(got.starts_with("completed ") || !row.expected.empty()) << got;
  }
}

}  // namespace
}  // namespace nrx_rust
