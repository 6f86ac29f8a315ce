#include "rust_extract/extract.hpp"

#include <gtest/gtest.h>

namespace norvane_rust_extract {
namespace {

// One closure as "key => body [name: type, ...]".
std::string describe(const Closure& closure) {
  std::string text = closure.key + " => " + closure.body + " [";
  for (std::size_t i = 0; i < closure.captures.size(); ++i) {
    if (i > 0) text += ", ";
    text += closure.captures[i].name + ": " + closure.captures[i].type_name;
  }
  return text + "]";
}

// The closures found, described, or the error text alone.
std::vector<std::string> run(std::string_view source) {
  auto closures = extract(source);
  if (!closures) return {"error: " + closures.error()};
  std::vector<std::string> found;
  for (const Closure& closure : *closures) found.push_back(describe(closure));
  return found;
}

TEST(Extract, Cases) {
  const struct {
    const char* name;
    std::string source;
    std::vector<std::string> expected;
  } cases[] = {
      {"no import: the crate path alone is no call",
       "fn main() { norvane::effect(\"k\", || 1.0); }",
       {}},
      {"direct import, move closure, f64 capture",
       "use norvane::effect;\nlet amount: f64 = 2.0;\neffect(\"charge\", move || amount * 2.0)",
       {"charge => amount * 2.0 [amount: f64]"}},
      {"renamed in a braced list; the original name is not imported",
       "use norvane::{sleep, effect as run};\nrun(\"a\", || { 1.0 });\neffect(\"b\", || 2.0);",
       {"a => { 1.0 } []"}},
      {"renamed in a single import from the prelude",
       "use nrx_rust_prelude::effect as fx;\nfx (\"a\", || true);",
       {"a => true []"}},
      {"an import through a longer path registers nothing",
       "use norvane::effects::effect;\neffect(\"a\", || 1.0);",
       {}},
      {"an alias right after a digit is no call",
       "use norvane::effect;\nlet x = 2effect(\"a\", || 1.0);",
       {}},
      {"duplicate key",
       "use norvane::effect;\neffect(\"k\", || 1.0);\neffect(\"k\", || 2.0);",
       {"error: Duplicate effect key `k`."}},
      {"a variable key and a key alone are ignored; later calls are found",
       "use norvane::effect;\neffect(key, || 1.0);\neffect(\"only\");\neffect(\"c\", || 3.0);",
       {"c => 3.0 []"}},
      {"closure with a parameter",
       "use norvane::effect;\neffect(\"k\", |x| x);",
       {"error: Effect closures take captured bindings, not parameters."}},
      {"function name in place of a closure",
       "use norvane::effect;\neffect(\"k\", compute);",
       {"error: An effect callback must be a closure."}},
      {"a capture of a type the harness cannot bind",
       "use norvane::effect;\nlet amount: u32 = 2;\neffect(\"k\", || amount * 2);",
       {"error: Effect capture `amount` has type `u32`, which the harness cannot bind. Use f64, "
        "bool, or String."}},
      {"the full path of String",
       "use norvane::effect;\nlet name: std::string::String = x();\neffect(\"k\", || name);",
       {"k => name [name: String]"}},
      {"each parameter's type is its own",
       "use norvane::effect;\npub async fn main(user_id: String, amount: f64) {\n  "
       "effect(\"k\", move || format!(\"{user_id}\"));\n  effect(\"j\", || amount);\n}",
       {"k => format!(\"{user_id}\") [user_id: String]", "j => amount [amount: f64]"}},
      {"parameter found as bool",
       "use norvane::effect;\nfn go(a: f64, b: bool) { effect(\"k\", || !b) }",
       {"k => !b [b: bool]"}},
      {"inline format argument captured, the macro and escaped braces not",
       "use norvane::effect;\nlet who: String = s();\neffect(\"k\", || format!(\"{{x}} {who:>5} "
       "{0}\", 1.0));",
       {"k => format!(\"{{x}} {who:>5} {0}\", 1.0) [who: String]"}},
      {"a method's receiver is captured, the method and a path call are not",
       "use norvane::effect;\nlet label: String = s();\n"
       "effect(\"k\", || { let mut v = Vec::new(); v.push(label.to_uppercase()); v.len() });",
       {"k => { let mut v = Vec::new(); v.push(label.to_uppercase()); v.len() } "
        "[label: String]"}},
      {"the last of two declarations counts",
       "use norvane::effect;\nlet n: String = s();\nlet mut n: f64 = 1.0;\neffect(\"k\", || n);",
       {"k => n [n: f64]"}},
      {"a declaration after the call does not count",
       "use norvane::effect;\neffect(\"k\", || n);\nlet n: f64 = 1.0;",
       {"error: Effect capture `n` needs a type ascription (`let n: f64`, `bool`, or `String`)."}},
      {"literal suffixes, exponents, types, variants and constants are no captures",
       "use norvane::effect;\neffect(\"k\", || { let v: Vec<f64> = Vec::new(); "
       "let o: Option<f64> = None; 2.0f64 + 1e-3 + MAX as f64 });",
       {"k => { let v: Vec<f64> = Vec::new(); let o: Option<f64> = None; 2.0f64 + 1e-3 + MAX "
        "as f64 } []"}},
      {"the body's loop variables, closure parameters and tuple bindings are no captures",
       "use norvane::effect;\nlet total: f64 = 1.0;\neffect(\"k\", move || { let mut s = 0.0; "
       "for (i, x) in [1.0].iter().enumerate() { s += x; } let f = |y: f64, mut z| y * z; "
       "let (a, _b) = (1.0, 2.0); f(s, total) + a });",
       {"k => { let mut s = 0.0; for (i, x) in [1.0].iter().enumerate() { s += x; } let f = "
        "|y: f64, mut z| y * z; let (a, _b) = (1.0, 2.0); f(s, total) + a } [total: f64]"}},
      {"keywords, body bindings, literals and string prefixes are no captures",
       "use norvane::effect;\nlet on: bool = t();\nlet total: f64 = 1.0;\n"
       "effect(\"k\", move || { let mut sum = total; let c = '\"'; let q = '\\''; "
       "let _u = '\\u{1F600}'; if on && c != 'x' { sum += 1.0 } "
       "let _r = (r\"raw\", b\"bytes\", br#\"both\"#); while sum < 9.0 { sum = sum * total; } sum "
       "});",
       {"k => { let mut sum = total; let c = '\"'; let q = '\\''; let _u = '\\u{1F600}'; if on "
        "&& c != 'x' { sum += 1.0 } let _r = (r\"raw\", b\"bytes\", br#\"both\"#); while sum < "
        "9.0 { sum = sum * total; } sum } [total: f64, on: bool]"}},
      {"a closing parenthesis inside the key ends the call early: ignored",
       "use norvane::effect;\neffect(\"a)\", || 1.0);\neffect(\"b\", || 2.0);",
       {"b => 2.0 []"}},
      {"calls in comments and strings are never found",
       "use norvane::effect;\n// effect(\"a\", || 1.0);\n/* effect(\"b\", || 1.0); */\n"
       "let s = \"effect(\\\"c\\\", || 1.0)\";",
       {}},
      {"key escapes: quote and backslash undone, others kept",
       "use norvane::effect;\neffect(\"say \\\"hi\\\" \\\\ a\\tb\", || 1.0);",
       {"say \"hi\" \\ a\\tb => 1.0 []"}},
      {"an effect call inside another one's arguments is not found alone",
       "use norvane::effect;\neffect(\"outer\", || { effect(\"inner\", || 1.0); 2.0 });",
       {"outer => { effect(\"inner\", || 1.0); 2.0 } []"}},
      {"unclosed call",
       "use norvane::effect;\neffect(\"k\", || { 1.0 }",
       {"error: Unclosed effect call."}},
      {"opening parenthesis at the very end",
       "use norvane::effect;\neffect(",
       {"error: Unclosed effect call."}},
      {"a call that is not an effect call still has to close",
       "use norvane::effect;\neffect(k, [1, 2",
       {"error: Unclosed effect call."}},
      {"non-ASCII text before the call shifts neither the key nor the capture",
       "use norvane::effect; // ünïcødé\nlet név: f64 = 1.0;\nlet greeting: String = "
       "\"héllo wörld ✓\";\n/* ключ */ effect(\"ключ ✓\", move || format!(\"{greeting} "
       "{}\", 2.0));",
       {"ключ ✓ => format!(\"{greeting} {}\", 2.0) [greeting: String]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.source), c.expected) << c.name;
  }
}

TEST(Extract, DeclaredInBody) {
  EXPECT_EQ(declared_in_body("{ let a = 1; let mut b = 2; let (c, d) = t; let  e = 3; outlet f; "
                             "for (g, mut h) in x {} let k = |m: f64, n| m || a; }"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "k", "m", "n"}));
}

}  // namespace
}  // namespace norvane_rust_extract
