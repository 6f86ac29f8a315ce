/*
 * Checks `extract` against small Rust programs by rendering each closure and problem as one line
 * of text and comparing whole lists. It then checks the item, import, crate and byte-range results
 * on one larger program, the tokenizer on one line, and `types::witness` on four types. Most tests
 * are tables whose cases run in a loop, each with its name as the failure message. `entry` wraps a
 * body in `main` after the `effect` import, which fixes where the expected places fall: body lines
 * start at 3.
 */
#include "rust_extract/extract.hpp"

#include <gtest/gtest.h>

#include "rust_extract/tokens.hpp"
#include "rust_extract/types.hpp"

namespace norvane_rust_extract {
namespace {

// One closure as "key => body [name: type @line:column, ...]"; a capture
// bound nowhere has no place, one of unknown type shows `?`.
std::string describe(const Closure& closure) {
  // The key is printed as `extract` returns it, with its escapes already undone, and the body
  // exactly as written, so the expected strings show what the harness would receive.
  std::string text = closure.key + " => " + closure.body + " [";
  for (std::size_t i = 0; i < closure.captures.size(); ++i) {
    const Capture& c = closure.captures[i];
    if (i > 0) text += ", ";
    // `mut ` marks a capture declared `mut`. An empty `type_name`, which the scan leaves when it
    // cannot tell the type, prints as `?`, so the NeedsType cases stay readable.
    text += (c.is_mut ? "mut " : "") + c.name + ": " + (c.type_name.empty() ? "?" : c.type_name);
    // A zero `line` marks a capture bound nowhere, so such a capture, like `missing` below, prints
    // with no `@place`.
    if (c.line != 0) text += " @" + std::to_string(c.line) + ":" + std::to_string(c.column);
  }
  return text + "]";
}

// The closures found, described, then each problem as "line:column: message".
std::vector<std::string> run(std::string_view source) {
  const Extraction found = extract(source);
  std::vector<std::string> out;
  // Every closure comes first and every problem after, so each expected vector lists descriptions
  // before messages, whatever their order in the file.
  for (const Closure& closure : found.closures) out.push_back(describe(closure));
  for (const Problem& problem : found.problems) {
    out.push_back(std::to_string(problem.line) + ":" + std::to_string(problem.column) + ": " +
                  problem.message);
  }
  return out;
}

// `main` around `body`, whose first line is line 3.
std::string entry(std::string_view body, std::string_view params = "") {
  return "use norvane::effect;\n"
         "pub async fn main(" + std::string(params) + ") -> Result<f64, String> {\n" +
         std::string(body) + "\n}\n";
}

// Each case is a whole program. The cases show which names count as the imported `effect`, which
// calls are refused and at what place, and that keys and bodies come out verbatim. A call refused
// for its shape may still yield a closure, as the parameter cases show.
TEST(Extract, CallsAndKeys) {
  const struct {
    const char* name;
    std::string source;
    std::vector<std::string> expected;
  } cases[] = {
      {"no import: the crate path alone is no call",
       "fn main() { norvane::effect(\"k\", || 1.0); }", {}},
      {"renamed in a braced list; the original name is not imported",
       "use norvane::{sleep, effect as run};\nfn main() { run(\"a\", || { 1.0 });\n"
       "effect(\"b\", || 2.0); }",
       {"a => { 1.0 } []"}},
      {"renamed in a single import from the prelude",
       "use nrx_rust_prelude::effect as fx;\nfn main() { fx (\"a\", || true); }", {"a => true []"}},
      {"an import through a longer path registers nothing",
       "use norvane::effects::effect;\nfn main() { effect(\"a\", || 1.0); }", {}},
      {"a method or a path of the same name is no call",
       entry("x.effect(\"a\", || 1.0); m::effect(\"b\", || 1.0); Ok(1.0)"), {}},
      {"a key used twice",
       entry("effect(\"k\", || 1.0);\neffect(\"k\", || 2.0);"),
       {"k => 1.0 []", "k => 2.0 []",
        "4:8: the effect key `k` is used twice: give each effect a key of its own"}},
      {"a variable key and a key alone are ignored; later calls are found",
       entry("effect(key, || 1.0);\neffect(\"only\");\neffect(\"c\", || 3.0);"), {"c => 3.0 []"}},
      {"a closure with a parameter, and no closure at all",
       entry("effect(\"k\", |x| x);\n  effect(\"f\", compute);"),
       {"k => x []", "f => compute []",
        "3:13: an effect closure takes no parameters: it captures the bindings it uses, as in "
        "`move || amount * 2.0`",
        "4:15: an effect takes a key and a closure, as in `effect(\"key\", move || …)`"}},
      {"brackets and commas inside the key are the key's",
       entry("effect(\"a), (b\", || 1.0);"), {"a), (b => 1.0 []"}},
      {"key escapes: quote and backslash undone, others kept",
       entry("effect(\"say \\\"hi\\\" \\\\ a\\tb\", || 1.0);"), {"say \"hi\" \\ a\\tb => 1.0 []"}},
      {"calls in comments and strings are never found",
       entry("// effect(\"a\", || 1.0);\n/* effect(\"b\", /* nested */ || 1.0); */\n"
             "let s = \"effect(\\\"c\\\", || 1.0)\";"),
       {}},
      {"an effect call inside another one's closure is not found alone",
       entry("effect(\"outer\", || { effect(\"inner\", || 1.0); 2.0 });"),
       {"outer => { effect(\"inner\", || 1.0); 2.0 } []",
        "3:22: `effect` is a durable operation: it runs in `main`, not inside an effect closure"}},
      {"an unclosed call", entry("effect(\"k\", || { 1.0 }"), {"3:1: this effect call is not closed"}},
      {"the body runs from its first token to its last: a comment after it is no part",
       entry("effect(\"k\", move || 1.0 // the price\n);"), {"k => 1.0 []"}},
      {"non-ASCII text before the call shifts neither the body nor the place",
       "use norvane::effect; // ünïcødé\npub async fn main() {\n    let név: f64 = 1.0;\n"
       "    let greeting: String = \"héllo ✓\".to_string();\n"
       "    /* ключ */ effect(\"ключ ✓\", move || format!(\"{greeting} {}\", név));\n}\n",
       {"ключ ✓ => format!(\"{greeting} {}\", név) [greeting: String @4:5, név: f64 @3:5]"}},
  };
  // The case name is streamed into the failure message, so a mismatch names its case. An empty
  // expected vector means neither a closure nor a problem.
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.name;
}

// What rustc captures: the body's free variables, with the type each has
// where it is bound.
TEST(Extract, Captures) {
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
    std::string params = "";
  } cases[] = {
      {"the words of comments and string literals are no captures",
       "let amount: f64 = 2.0;\neffect(\"k\", move || {\n"
       "    // printer offline tonight\n    /* queue later */ let s = \"printer queue\";\n"
       "    amount * 2.0 });",
       {"k => {\n    // printer offline tonight\n    /* queue later */ let s = \"printer queue\";\n"
        "    amount * 2.0 } [amount: f64 @3:1]"}},
      {"names the closure binds itself: let, match arms, if let, while let, for, parameters, _",
       "let xs: Vec<f64> = vec![1.0];\neffect(\"k\", move || {\n"
       "    let best = match xs.first() { Some(r) => *r, None => 0.0 };\n"
       "    if let Some(v) = xs.last() { let _ = v; }\n"
       "    let mut it = xs.iter(); while let Some(w) = it.next() { let _ = w; }\n"
       "    for (i, x) in xs.iter().enumerate() { let _ = (i, x); }\n"
       "    let f = |y: f64, _z| y * 2.0; let (a, _) = (1.0, 2.0);\n"
       "    match best { n if n > 1.0 => n, _ => f(best) + a }\n});",
       {"k => {\n    let best = match xs.first() { Some(r) => *r, None => 0.0 };\n"
        "    if let Some(v) = xs.last() { let _ = v; }\n"
        "    let mut it = xs.iter(); while let Some(w) = it.next() { let _ = w; }\n"
        "    for (i, x) in xs.iter().enumerate() { let _ = (i, x); }\n"
        "    let f = |y: f64, _z| y * 2.0; let (a, _) = (1.0, 2.0);\n"
        "    match best { n if n > 1.0 => n, _ => f(best) + a }\n} [xs: Vec<f64> @3:1]"}},
      {"a binding of the closure's own is seen only in its scope; shadowing reads the outer one",
       "let y: f64 = 1.0;\nlet x: f64 = 2.0;\neffect(\"k\", move || { { let y = 3.0; } "
       "let x = x + 1.0; x + y });",
       {"k => { { let y = 3.0; } let x = x + 1.0; x + y } [x: f64 @4:1, y: f64 @3:1]"}},
      {"types written in a let, a tuple pattern and parameters",
       "let (label, count): (String, u32) = (String::new(), 2);\n"
       "effect(\"k\", move || format!(\"{label} {count} {user}\") + &notes.join(\",\"));",
       {"k => format!(\"{label} {count} {user}\") + &notes.join(\",\") [label: String @3:1, "
        "count: u32 @3:1, user: String @2:19, notes: Vec<String> @2:33]"},
       "user: String, notes: Vec<String>"},
      {"an effect's result has the type of its closure's value",
       "let a = effect(\"a\", || 2.5).await?;\n"
       "let b = effect(\"b\", move || { println!(\"b\"); format!(\"{a}\") }).await?;\n"
       "let c = effect(\"c\", || \"2\".parse::<u32>().map_err(|e| e.to_string())).await?;\n"
       "effect(\"d\", move || (a, b, c));",
       {"a => 2.5 []", "b => { println!(\"b\"); format!(\"{a}\") } [a: f64 @3:1]",
        "c => \"2\".parse::<u32>().map_err(|e| e.to_string()) []",
        "d => (a, b, c) [a: f64 @3:1, b: String @4:1, c: u32 @5:1]"}},
      {"types plain from what the value is made of",
       "let mut notes = String::new();\nlet rate = 0.25;\nlet n = 3;\nlet big = 5u64;\n"
       "let word = \"hi\";\nlet on = rate > 0.1;\nlet prices = vec![1.5, 2.0];\n"
       "let pair = (rate, true);\nlet copy = notes.clone();\nlet size = prices.len();\n"
       "let cents = rate * 100.0;\nlet whole = n as f64;\nlet ints = [1, 2, 3];\n"
       "let names = Vec::<String>::new();\n"
       "effect(\"k\", move || { notes.push_str(word); (notes, rate, n, big, on, prices, pair, copy, "
       "size, cents, whole, ints, names) });",
       {"k => { notes.push_str(word); (notes, rate, n, big, on, prices, pair, copy, size, cents, "
        "whole, ints, names) } [mut notes: String @3:1, word: &str @7:1, rate: f64 @4:1, "
        "n: {integer} @5:1, big: u64 @6:1, on: bool @8:1, prices: Vec<f64> @9:1, "
        "pair: (f64, bool) @10:1, copy: String @11:1, size: usize @12:1, cents: f64 @13:1, "
        "whole: f64 @14:1, ints: [{integer}; 3] @15:1, names: Vec<String> @16:1]"}},
      {"elements, fields, tuple items and results of the program's methods and folds",
       "let prices: Vec<f64> = vec![1.0];\nlet line = Line { price: 2.0 };\nlet pair = (1u8, true);\n"
       "let first = prices[0];\nlet price = line.price;\nlet flag = pair.1;\n"
       "let total = line.taxed();\nlet top = prices.iter().fold(0.0, |a, b| a + b);\n"
       "let sum = prices.iter().sum::<f64>();\n"
       "effect(\"k\", move || (first, price, flag, total, top, sum));",
       {"k => (first, price, flag, total, top, sum) [first: f64 @8:1, price: f64 @9:1, "
        "flag: bool @10:1, total: f64 @11:1, top: f64 @12:1, sum: f64 @13:1]"}},
      {"loop variables and matched values take their element's and variant's type",
       "let prices: Vec<f64> = vec![1.0];\nlet found: Option<String> = None;\n"
       "for p in &prices {\nfor (i, q) in prices.iter().enumerate() {\n"
       "if let Some(name) = found.clone() {\n"
       "effect(\"k\", move || format!(\"{p} {i} {q} {name}\"));\n}}}",
       {"k => format!(\"{p} {i} {q} {name}\") [p: &f64 @5:5, i: usize @6:6, q: &f64 @6:9, "
        "name: String @7:13]"}},
      {"the program's own functions, constants and structs are no captures",
       "let v = effect(\"k\", || helper(RATE) + LIMIT + Line { price: 1.0 }.price);",
       {"k => helper(RATE) + LIMIT + Line { price: 1.0 }.price []"}},
      {"a format string's names are read, a named argument's are not",
       "let who: String = String::new();\nlet width: usize = 8;\n"
       "effect(\"k\", move || format!(\"{{x}} {who:>width$} {n}\", n = 1.0));",
       {"k => format!(\"{{x}} {who:>width$} {n}\", n = 1.0) [who: String @3:1, width: usize @4:1]"}},
      {"every capture of unknown type is refused at once, at its binding, with the fix",
       "let r = wait_for_event(\"a\").await?;\nlet s = effect(\"b\", || { let t = 2.0; t }).await?;\n"
       "for (x, y) in pairs() {\neffect(\"c\", move || r + s + x);\n}",
       {"b => { let t = 2.0; t } []", "c => r + s + x [r: ? @3:1, s: ? @4:1, x: ? @5:6]",
        "3:1: the effect closure at line 6 captures `r`, whose type the effect harness cannot tell "
        "from where it is bound: write it there, as in `let r: <its type> = …;`",
        "4:1: the effect closure at line 6 captures `s`, whose type the effect harness cannot tell "
        "from where it is bound: write it there, as in `let s: <its type> = …;`",
        "5:6: the effect closure at line 6 captures `x`, whose type the effect harness cannot tell "
        "from where it is bound: bind it with its type before the effect, as in `let x: <its "
        "type> = x.clone();`"}},
      {"a closure of the program called or passed in an effect, and a name nothing binds",
       "let f = |x: f64| x * 2.0;\nlet g = move || 1.0;\n"
       "effect(\"k\", move || f(1.0) + [1.0].iter().map(g).sum::<f64>() + missing);",
       {"k => f(1.0) + [1.0].iter().map(g).sum::<f64>() + missing [missing: ?]",
        "5:21: the effect closure uses `f`, a closure of the program, which cannot travel in the "
        "effect's input: write `f` as a function of the file (`fn f(…) -> … { … }`), which the "
        "effect harness takes along",
        "5:47: the effect closure uses `g`, a closure of the program, which cannot travel in the "
        "effect's input: write `g` as a function of the file (`fn g(…) -> … { … }`), which the "
        "effect harness takes along",
        "5:65: the effect closure captures `missing`, which is not a binding here"}},
      {"a durable operation inside an effect closure",
       "effect(\"k\", || effect(\"inner\", || 1.0));",
       {"k => effect(\"inner\", || 1.0) []",
        "3:16: `effect` is a durable operation: it runs in `main`, not inside an effect closure"}},
      {"a function inside the body sees nothing around it",
       "let n: f64 = 1.0;\neffect(\"k\", move || { fn twice(v: f64) -> f64 { v * 2.0 } twice(n) });",
       {"k => { fn twice(v: f64) -> f64 { v * 2.0 } twice(n) } [n: f64 @3:1]"}},
  };
  const std::string items =
      "struct Line { price: f64 }\nimpl Line { fn taxed(&self) -> f64 { self.price } }\n";
  for (const auto& c : cases) {
    std::string source = entry(c.body, c.params);
    if (c.body.find("Line {") != std::string::npos) {
      source.insert(source.find("pub async"), items);
    }
    EXPECT_EQ(run(source), c.expected) << c.name;
  }
}

// The program's items that the bodies name reach the harness, with what
// they name in turn; `use` lines only where a body or item needs them.
TEST(Extract, ItemsAndImportsTheBodiesNeed) {
  const std::string source =
      "use norvane::{effect, sleep};\n"
      "use futures::future::join_all;\n"
      "use serde::{Deserialize, Serialize};\n"
      "use serde_json::json;\n"
      "use std::collections::HashMap;\n"
      "use rand::Rng;\n"
      "use itertools::Itertools;\n"
      "use chrono::Utc;\n"
      "\n"
      "const RATE: f64 = 0.2;\n"
      "const UNUSED: f64 = 1.0;\n"
      "#[derive(Serialize, Clone)]\n"
      "struct Line { price: f64 }\n"
      "impl Line { fn taxed(&self) -> f64 { self.price * (1.0 + RATE) } }\n"
      "fn total(lines: &[Line]) -> f64 { lines.iter().map(|l| l.taxed()).sum() }\n"
      "fn other() -> f64 { Utc::now(); 1.0 }\n"
      "\n"
      "pub async fn main() -> Result<f64, String> {\n"
      "    let lines: Vec<Line> = vec![];\n"
      "    let t = join_all(vec![effect(\"t\", move || total(&lines) + rand::random::<f64>())])"
      ".await?;\n"
      "    Ok(t)\n"
      "}\n";
  const Extraction found = extract(source);
  // gtest streams the message only when the assertion fails, so `front()` is read only when
  // `problems` is not empty.
  ASSERT_EQ(found.problems.size(), 0u) << found.problems.front().message;
  ASSERT_EQ(found.closures.size(), 1u);
  EXPECT_EQ(describe(found.closures[0]),
            "t => total(&lines) + rand::random::<f64>() [lines: Vec<Line> @19:5]");
  std::vector<std::string> items;
  for (const ProgramItem& item : found.items) {
    std::string derives;
    for (const std::string& d : item.missing_derives) derives += " +" + d;
    // Each item renders as `line:column`, then ` +Name` for each serde derive it lacks, then its
    // text. `Line` shows `+Deserialize` because it derives `Serialize` alone, and its text and
    // place start at its attribute.
    items.push_back(std::to_string(item.line) + ":" + std::to_string(item.column) + derives + " " +
                    item.text);
  }
  // UNUSED and `other` are absent because no body reaches them. RATE comes in through the `impl`
  // of `Line`, which `total` reaches through `l.taxed()`.
  EXPECT_EQ(items, (std::vector<std::string>{
                       "10:1 const RATE: f64 = 0.2;",
                       "12:1 +Deserialize #[derive(Serialize, Clone)]\nstruct Line { price: f64 }",
                       "14:1 impl Line { fn taxed(&self) -> f64 { self.price * (1.0 + RATE) } }",
                       "15:1 fn total(lines: &[Line]) -> f64 { lines.iter().map(|l| l.taxed()).sum() }"}));
  // Serde for the derives, the free crates always, a trait's import that
  // nothing else names; not `join_all` (main's), nor chrono (another
  // function's).
  EXPECT_EQ(found.imports,
            (std::vector<std::string>{"use serde::{Deserialize, Serialize};", "use serde_json::json;",
                                      "use std::collections::HashMap;", "use rand::Rng;",
                                      "use itertools::Itertools;"}));
  // Only the effect calls `total`; `main` names `Line`, so its `impl` and
  // the constant that reads stay the compiler's too.
  std::vector<std::string> only;
  // `effect_only` holds begin and end byte offsets into `source`, so `substr` with `end - begin`
  // recovers the item's exact text.
  for (const auto& [begin, end] : found.effect_only) only.push_back(source.substr(begin, end - begin));
  EXPECT_EQ(only, (std::vector<std::string>{
                      "fn total(lines: &[Line]) -> f64 { lines.iter().map(|l| l.taxed()).sum() }"}));
  std::vector<std::string> crates;
  for (const CrateUse& c : found.crates) {
    crates.push_back(c.name + "@" + std::to_string(c.line) + ":" + std::to_string(c.column));
  }
  // Crates come sorted by name, each placed where a `use` line first names it. Column 5 is just
  // after `use `, and `std` counts as a crate here.
  EXPECT_EQ(crates, (std::vector<std::string>{"itertools@7:5", "rand@6:5", "serde@3:5",
                                              "serde_json@4:5", "std@5:5"}));
}

// Each token renders as its kind's enum value followed by its text. `r#type` loses its `r#`. `'a'`
// and `b'x'` both give kind 4 with only the character, while `'b` alone gives kind 1. `1..2` stays
// two numbers around `..`, `t.0` keeps the index apart, the nested comment yields nothing, and the
// raw byte string keeps only its contents.
TEST(Extract, Tokens) {
  const auto tokens = tokenize("r#type 'a' 'b b'x' 1.5e-3f64 0x1F 1..2 t.0 br#\"q\"# /* /* */ */ ü");
  std::vector<std::string> seen;
  for (const Token& t : tokens) seen.push_back(std::to_string(static_cast<int>(t.kind)) + t.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"0type", "4a", "1b", "4x", "21.5e-3f64",
                                            "20x1F", "21", "5..", "22", "0t", "5.", "20", "3q",
                                            "0ü"}));
  // Columns count from 1: the 63 characters before `ü` put it at 64.
  EXPECT_EQ(tokens.back().column, 64u);
}

// `witness` writes an expression of the given type: an integer as `0`, an array by repetition with
// its length, and a vector with `vec!`. Other types become `None::<T>.unwrap()`, which has type T,
// and each tuple item ends in `, `.
TEST(Extract, Witnesses) {
  EXPECT_EQ(types::witness("{integer}"), "0");
  EXPECT_EQ(types::witness("Vec<({integer}, f64)>"), "vec![(0, None::<f64>.unwrap(), )]");
  EXPECT_EQ(types::witness("[{integer}; 3]"), "[0; 3]");
  EXPECT_EQ(types::witness("String"), "None::<String>.unwrap()");
}

}  // namespace
}  // namespace norvane_rust_extract
