// `norvane dev` end to end, one row per language whose compiler this build
// has: a project made by `norvane init`, the real norvane-local and the real
// compiler, with `start`, `send` and `result` run beside the session.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "adapters/registry.hpp"
#include "system/tools.hpp"
#include "cli/text.hpp"
#include "session/testing.hpp"

namespace norvane_session {
namespace {

namespace fs = std::filesystem;
using testing::Background;
using testing::Ran;

struct Language {
  std::string id;
  std::string example;  // the example program's file
  std::string program;  // its program id in a project named "devrow"
  std::string result;   // its result after the event "greeted" with "Vessa"
  std::string edited;   // the result once "hello" was edited into "howdy"
  std::string refusal;  // of the file once it reads "this is not a program ("
  std::string building;  // on standard error at each build of its effects
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.id; }

const Language kLanguages[] = {
    {"typescript", "src/program.ts", "program", R"({"from":"Vessa","greeting":"hello"})",
     R"({"from":"Vessa","greeting":"howdy"})", "src/program.ts:1:5: Missing semicolon.", ""},
    {"python", "src/program.py", "program", R"({"from":"Vessa","greeting":"hello"})",
     R"({"from":"Vessa","greeting":"howdy"})",
     "src/program.py:1:23: invalid syntax: '(' was never closed", ""},
    {"rust", "src/lib.rs", "devrow", R"("hello")", R"("howdy")",
     "src/lib.rs:1:1: expected `use` or `fn` at the top of the file, found `this`",
     "Building the Rust effects of devrow (the first build takes about half a minute)…\n"},
};

// Why this build cannot compile the language, or nothing when it can.
std::optional<std::string> missing_compiler(const std::string& language) {
  const auto tools = norvane_system::paths::tools_for(testing::built("norvane"));
  if (!tools) return tools.error();
  const norvane_adapters::Registry registry(*tools);
  auto* adapter = registry.find(language);
  auto usable = adapter->available();
  if (usable) {
    const auto version = adapter->version();
    if (!version) usable = std::unexpected(version.error());
  }
  registry.shutdown();
  if (usable) return std::nullopt;
  std::string why = usable.error().title();
  for (const auto& detail : usable.error().details()) why += "; " + detail.value;
  return why;
}

// Makes a project with `norvane init` in `dir` and empties its src/, for the
// test to write its own programs there.
::testing::AssertionResult init_empty_project(const fs::path& dir, const std::string& language,
                                              const std::string& name) {
  const Ran init = testing::run_norvane(dir, {}, {"init", "--language", language, "--name", name});
  if (init.code != 0) return ::testing::AssertionFailure() << init.err;
  for (const auto& entry : fs::directory_iterator(dir / "src")) fs::remove(entry.path());
  return ::testing::AssertionSuccess();
}

// What the language says at a build of its effects after the first.
std::string rebuilding(const Language& language) {
  std::string line = language.building;
  const std::string_view first = " (the first build takes about half a minute)";
  if (const auto at = line.find(first); at != std::string::npos) line.erase(at, first.size());
  return line;
}

// The last line of the session's summary.
constexpr const char* kReady = "Stop it and run `norvane dev` again to resume waiting executions.\n";

std::vector<std::string> dev_arguments() {
  return {"dev", "--port", std::to_string(testing::free_port())};
}

// The environment that points the other commands at the session.
testing::Vars runtime_of(const Background& dev) {
  return {{"NORVANE_RUNTIME_URL",
           "http://127.0.0.1:" + std::to_string(testing::served_port(dev.out()))}};
}

// Starts a program with `start`, which waits for the event "approved"; sends
// it with `by` as its payload and returns what `norvane result` then prints.
std::string approved_result(const fs::path& dir, const testing::Vars& runtime,
                            const std::vector<std::string>& start, const std::string& by) {
  const Ran started = testing::run_norvane(dir, runtime, start);
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("\n  Status   waiting\n"), std::string::npos) << started.out;
  const std::string id = testing::execution_id(started.out);
  if (started.code != 0 || id.empty()) return started.out;
  const Ran sent =
      testing::run_norvane(dir, runtime, {"send", id, "approved", "--payload", "\"" + by + "\""});
  EXPECT_EQ(sent.code, 0) << sent.err;
  return testing::run_norvane(dir, runtime, {"result", id}).out;
}

class DevLanguageTest : public ::testing::TestWithParam<Language> {};

TEST_P(DevLanguageTest, EndToEnd) {
  const Language& language = GetParam();
  if (const auto why = missing_compiler(language.id)) {
    GTEST_SKIP() << "no " << language.id << " compiler in this build: " << *why;
  }
  testing::TempProject dir;
  const Ran init = testing::run_norvane(
      dir.path(), {}, {"init", "--language", language.id, "--name", "devrow", "--example"});
  ASSERT_EQ(init.code, 0) << init.err;
  const fs::path example = dir.path() / language.example;
  const std::string source = norvane_cli::text::read_file(example).value_or("");
  ASSERT_NE(source.find("hello"), std::string::npos);

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  const testing::Vars runtime = runtime_of(dev);
  EXPECT_NE(dev.out().find("\n  Programs  " + language.program + "\n"), std::string::npos)
      << dev.out();
  const std::vector<pid_t> children = testing::children_of(dev.pid());
  ASSERT_FALSE(children.empty());

  // Starts the program, checks the lines the session prints for it, sends
  // the event and returns the result record.
  const auto round_trip = [&] {
    const Ran started = testing::run_norvane(dir.path(), runtime, {"start", language.program});
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_NE(started.out.find("\n  Status   waiting\n"), std::string::npos) << started.out;
    const std::string id = testing::execution_id(started.out);
    EXPECT_TRUE(dev.wait_out("▶ Started " + language.program + " " + id + "\n· " +
                             language.program + " " + id + " effect greet\n⏸ " +
                             language.program + " " + id + " waiting on event greeted\n"))
        << dev.out();
    const Ran sent = testing::run_norvane(dir.path(), runtime,
                                          {"send", id, "greeted", "--payload", "\"Vessa\""});
    EXPECT_EQ(sent.code, 0) << sent.err;
    return testing::run_norvane(dir.path(), runtime, {"result", id}).out;
  };
  EXPECT_EQ(round_trip(), "\n  Status  completed\n  Result  " + language.result + "\n");

  std::string edited = source;
  edited.replace(edited.find("hello"), 5, "howdy");
  std::ofstream(example) << edited;
  const std::string reloaded = "\nPrograms changed. Reloaded " + language.program + ".\n";
  ASSERT_TRUE(dev.wait_out(reloaded)) << dev.out() << dev.err();
  EXPECT_EQ(round_trip(), "\n  Status  completed\n  Result  " + language.edited + "\n");

  // The effects were built at the start and again for the edit.
  std::ofstream(example) << "this is not a program (\n";
  const std::string failed =
      language.building + rebuilding(language) +
      "\n✖ Reload failed\nCompilation failed\n" + language.refusal + "\n";
  ASSERT_TRUE(dev.wait_err("\n✖ Reload failed\n")) << dev.err();
  EXPECT_EQ(round_trip(), "\n  Status  completed\n  Result  " + language.edited + "\n");
  EXPECT_EQ(dev.err(), failed);

  std::ofstream(example) << source;
  ASSERT_TRUE(dev.wait_out(reloaded, 2)) << dev.out() << dev.err();
  EXPECT_EQ(round_trip(), "\n  Status  completed\n  Result  " + language.result + "\n");

  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
  EXPECT_TRUE(dev.out().ends_with("\nStopped\n")) << dev.out();
  EXPECT_EQ(dev.err(), failed + rebuilding(language));
  for (const pid_t child : children) EXPECT_FALSE(testing::running(child));
}

INSTANTIATE_TEST_SUITE_P(Languages, DevLanguageTest, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.id; });

// Control characters in string literals, NUL, DEL and C1 among them, in a
// value and in a key: compiled, registered, run and shown back as the same
// strings, every one escaped for the terminal.
struct ControlText {
  std::string id;
  std::string file;
  std::string program;  // its program id in a project named "ctl"
  std::string source;
};

void PrintTo(const ControlText& row, std::ostream* out) { *out << row.id; }

const ControlText kControlTexts[] = {
    {"typescript", "src/program.ts", "program",
     "export default async function program() {\n"
     "  return { 'k\\x02': ['\\x1b[1m', 'a\\0b', \"\\x01\", '\\u0000z', '\\x7f\\u0085'] };\n}\n"},
    {"python", "src/program.py", "program",
     "from norvane import program\n\n@program\nasync def program():\n"
     "    return {'k\\x02': ['\\x1b[1m', 'a\\0b', \"\\x01\", '\\u0000z', '\\x7f\\x85']}\n"},
    {"rust", "src/lib.rs", "ctl",
     "use serde_json::{json, Value};\n\n"
     "pub async fn main() -> Result<Value, String> {\n"
     "    Ok(json!({\"k\\u{2}\": [\"\\x1b[1m\", \"a\\0b\", \"\\x01\", \"\\u{0}z\", \"\\x7f\\u{85}\"]}))\n}\n"},
};

class DevControlTextTest : public ::testing::TestWithParam<ControlText> {};

TEST_P(DevControlTextTest, StringsKeepTheirControlCharacters) {
  const ControlText& row = GetParam();
  if (const auto why = missing_compiler(row.id)) {
    GTEST_SKIP() << "no " << row.id << " compiler in this build: " << *why;
  }
  testing::TempProject dir;
  ASSERT_TRUE(init_empty_project(dir.path(), row.id, "ctl"));
  std::ofstream(dir.path() / row.file) << row.source;

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  const std::string shown =
      R"({"k\u0002":["\u001b[1m","a\u0000b","\u0001","\u0000z","\u007f\u0085"]})";
  const Ran started = testing::run_norvane(dir.path(), runtime_of(dev), {"start", row.program});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("\n  Status   completed\n  Result   " + shown + "\n"), std::string::npos)
      << started.out << dev.err();
  const Ran result = testing::run_norvane(dir.path(), runtime_of(dev),
                                          {"result", testing::execution_id(started.out)});
  EXPECT_EQ(result.out, "\n  Status  completed\n  Result  " + shown + "\n");
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, DevControlTextTest, ::testing::ValuesIn(kControlTexts),
                         [](const auto& info) { return info.param.id; });

// Everyday TypeScript (a module constant, a switch, array methods, toFixed,
// templates) as an execution of the real norvane-local, its effect run by the
// session.
TEST(DevTypeScript, EverydayProgram) {
  if (const auto why = missing_compiler("typescript")) {
    GTEST_SKIP() << "no typescript compiler in this build: " << *why;
  }
  testing::TempProject dir;
  ASSERT_TRUE(init_empty_project(dir.path(), "typescript", "shop"));
  std::ofstream(dir.path() / "src" / "checkout.ts")
      << "import { effect, waitForEvent } from '@norvane/sdk';\n\n"
         "type Item = { sku: string; price: number; qty: number };\n\n"
         "const RATES = { gold: 0.25, silver: 0.125 };\n\n"
         "function discount(tier: string): number {\n"
         "  switch (tier) {\n"
         "    case 'gold':\n      return RATES.gold;\n"
         "    case 'silver':\n      return RATES.silver;\n"
         "    default:\n      return 0;\n  }\n}\n\n"
         "export default async function checkout(order: { tier: string; items: Item[] }) {\n"
         "  const lines = order.items\n"
         "    .filter((item) => item.qty > 0)\n"
         "    .map((item) => ({ sku: item.sku, total: item.price * item.qty }));\n"
         "  const subtotal = lines.reduce((sum, line) => sum + line.total, 0);\n"
         "  const stock = await effect('stock', (skus: string[]) => skus.map((s) => s !== 'gone'),\n"
         "    lines.map((line) => line.sku));\n"
         "  const due = (subtotal * (1 - discount(order.tier))).toFixed(2);\n"
         "  const by = await waitForEvent('approved');\n"
         "  return {\n"
         "    skus: lines.map((line) => line.sku).join(','),\n"
         "    due,\n"
         "    inStock: stock.every((ok: boolean) => ok),\n"
         "    note: `${lines.length} lines approved by ${by}`,\n  };\n}\n";

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  const testing::Vars runtime = runtime_of(dev);
  EXPECT_EQ(approved_result(
                dir.path(), runtime,
                {"start", "checkout", "--input",
                 R"({"tier":"gold","items":[{"sku":"pen","price":2.5,"qty":4},)"
                 R"({"sku":"ink","price":9,"qty":0},{"sku":"pad","price":3,"qty":2}]})"},
                "Ana"),
            "\n  Status  completed\n  Result  "
            R"({"due":"12.00","inStock":true,"note":"2 lines approved by Ana","skus":"pen,pad"})"
            "\n");
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
}

// An engine error names the line and column of the program where it
// happened, wherever the failed execution is shown: `start`, `result` and
// `executions inspect` (the HTTP API's execution and result), and under the
// session's failed line.
TEST(DevTypeScript, AFailureSaysWhere) {
  if (const auto why = missing_compiler("typescript")) {
    GTEST_SKIP() << "no typescript compiler in this build: " << *why;
  }
  testing::TempProject dir;
  ASSERT_TRUE(init_empty_project(dir.path(), "typescript", "rates"));
  std::ofstream(dir.path() / "src" / "rates.ts")
      << "export default async function rates(input: { rate: number }) {\n"
         "  const base = 100;\n"
         "  const fee = 2;\n"
         "  const total = base + fee;\n"
         "  return total * input.rate;\n"
         "}\n";

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  const testing::Vars runtime = runtime_of(dev);
  const std::string error = "arithmetic requires numbers at src/rates.ts:5:10";
  const Ran started = testing::run_norvane(dir.path(), runtime,
                                           {"start", "rates", "--input", R"({"rate":{}})"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("\n  Status   failed\n  Error    " + error + "\n"), std::string::npos)
      << started.out;
  const std::string id = testing::execution_id(started.out);
  EXPECT_TRUE(dev.wait_out("✖ rates " + id + " failed\n  " + error + "\n")) << dev.out();
  EXPECT_EQ(testing::run_norvane(dir.path(), runtime, {"result", id}).out,
            "\n  Status  failed\n  Error   " + error + "\n");
  const Ran inspected = testing::run_norvane(dir.path(), runtime, {"executions", "inspect", id});
  EXPECT_NE(inspected.out.find("\n  Error    " + error + "\n"), std::string::npos) << inspected.out;
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
}

// Two failing files: a reload and a start-up each show both, in path order,
// each with all its refusals.
TEST(DevTypeScript, EveryFailingFile) {
  if (const auto why = missing_compiler("typescript")) {
    GTEST_SKIP() << "no typescript compiler in this build: " << *why;
  }
  testing::TempProject dir;
  const Ran init = testing::run_norvane(
      dir.path(), {}, {"init", "--language", "typescript", "--name", "twofail", "--example"});
  ASSERT_EQ(init.code, 0) << init.err;
  const fs::path other = dir.path() / "src" / "other.ts";
  std::ofstream(other) << "export default async function other() {\n  return 1;\n}\n";

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  std::ofstream(other) << "export default async function other() {\n  var a = 1;\n  var b = 2;\n}\n";
  std::ofstream(dir.path() / "src" / "program.ts") << "this is not a program (\n";
  const std::string refusals =
      "src/other.ts: Compilation failed\n"
      "src/other.ts:2:3: `var` is not supported: use `let` or `const`\n"
      "src/other.ts:3:3: `var` is not supported: use `let` or `const`\n";
  const std::string refused = "src/program.ts: Compilation failed\nsrc/program.ts:1:5: Missing semicolon.\n";
  ASSERT_TRUE(dev.wait_err("\n✖ Reload failed\nCompilation failed in 2 files\n" + refusals + refused))
      << dev.err();
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);

  const Ran start = testing::run_norvane(dir.path(), {}, dev_arguments());
  EXPECT_EQ(start.code, 1);
  EXPECT_EQ(start.err, "\n✖ Compilation failed in 2 files\n\n" + refusals + "\n" + refused);
}

// A parent that invokes a child, whose effect computes 21 × 2.
struct Family {
  std::string id;
  std::string extension;
  std::string parent;
  std::string child;
  // What the child started on its own, without its argument, fails with;
  // empty when it does not fail.
  std::string argless_error;
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.id; }

const Family kFamilies[] = {
    {"typescript", "ts",
     "import { invoke } from '@norvane/sdk';\n\n"
     "export default async function parent() {\n"
     "  return await invoke('child', 21);\n"
     "}\n",
     "import { effect } from '@norvane/sdk';\n\n"
     "export default async function child(n: number) {\n"
     "  return await effect('times', (input: { n: number }) => input.n * 2, { n });\n"
     "}\n",
     ""},
    {"python", "py",
     "from norvane import invoke, program\n\n"
     "@program\n"
     "async def parent():\n"
     "    return await invoke(\"child\", 21)\n",
     "from norvane import effect, program\n\n"
     "@program\n"
     "async def child(n):\n"
     "    return await effect(\"times\", lambda: 21 * 2, {\"n\": n})\n",
     "run() missing 1 required positional argument(s)"},
};

class DevFamilyTest : public ::testing::TestWithParam<Family> {};

// The child's effect reaches the child's own handler, called back under the
// child's execution id and program; the parent completes with its result.
TEST_P(DevFamilyTest, AChildsEffectRunsAsTheChild) {
  const Family& family = GetParam();
  if (const auto why = missing_compiler(family.id)) {
    GTEST_SKIP() << "no " << family.id << " compiler in this build: " << *why;
  }
  testing::TempProject dir;
  ASSERT_TRUE(init_empty_project(dir.path(), family.id, "family"));
  std::ofstream(dir.path() / "src" / ("parent." + family.extension)) << family.parent;
  std::ofstream(dir.path() / "src" / ("child." + family.extension)) << family.child;

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  const testing::Vars runtime = runtime_of(dev);

  const Ran started = testing::run_norvane(dir.path(), runtime, {"start", "parent"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("\n  Status   completed\n  Result   42\n"), std::string::npos)
      << started.out;
  const std::string id = testing::execution_id(started.out);
  EXPECT_TRUE(dev.wait_out("· child child:" + id + ":invoke:2 effect times\n")) << dev.out();
  EXPECT_EQ(dev.out().find("No effect handler"), std::string::npos) << dev.out();

  // An engine error ends the execution failed, with the engine's message.
  if (!family.argless_error.empty()) {
    const Ran failed = testing::run_norvane(dir.path(), runtime, {"start", "child"});
    EXPECT_EQ(failed.code, 0) << failed.err;
    EXPECT_NE(failed.out.find("\n  Status   failed\n  Error    " + family.argless_error + "\n"),
              std::string::npos)
        << failed.out;
  }

  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, DevFamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return info.param.id; });

// Everyday Rust (a constant table, a match over strings, an iterator chain,
// a Result matched, rounding and a precision in format!) as an execution of
// the real norvane-local, its effect built and run by the session.
TEST(DevRust, EverydayProgram) {
  if (const auto why = missing_compiler("rust")) {
    GTEST_SKIP() << "no rust compiler in this build: " << *why;
  }
  testing::TempProject dir;
  const Ran init =
      testing::run_norvane(dir.path(), {}, {"init", "--language", "rust", "--name", "shop"});
  ASSERT_EQ(init.code, 0) << init.err;
  fs::create_directories(dir.path() / "src");
  std::ofstream(dir.path() / "src" / "lib.rs")
      << "use norvane::{effect, wait_for_event};\n"
         "use serde_json::{json, Value};\n\n"
         "const RATES: [f64; 3] = [0.0, 0.125, 0.25];\n\n"
         "fn check(total: f64) -> Result<f64, String> {\n"
         "    if total <= 0.0 {\n        return Err(String::from(\"empty order\"));\n    }\n"
         "    Ok(total)\n}\n\n"
         "pub async fn main(tier: String) -> Result<Value, String> {\n"
         "    let prices = vec![2.5, 9.0, 3.0];\n"
         "    let qtys = vec![4.0, 0.0, 2.0];\n"
         "    let subtotal: f64 = prices.iter().enumerate().map(|(i, p)| p * qtys[i]).sum();\n"
         "    let rate = match tier.as_str() {\n"
         "        \"gold\" => RATES[2],\n        \"silver\" => RATES[1],\n        _ => RATES[0],\n"
         "    };\n"
         "    let in_stock: bool = effect(\"stock\", || true).await?;\n"
         "    let due = match check(subtotal * (1.0 - rate)) {\n"
         "        Ok(v) => format!(\"{:.2}\", v),\n        Err(e) => e,\n    };\n"
         "    let by: String = wait_for_event(\"approved\").await?;\n"
         "    let lines = qtys.iter().filter(|q| **q > 0.0).count();\n"
         "    Ok(json!({\"due\": due, \"rounded\": subtotal.round(), \"in_stock\": in_stock,\n"
         "              \"note\": format!(\"{} lines approved by {}\", lines, by)}))\n}\n";

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  const testing::Vars runtime = runtime_of(dev);
  EXPECT_EQ(approved_result(dir.path(), runtime, {"start", "shop", "--input", "\"gold\""}, "Ana"),
            "\n  Status  completed\n  Result  "
            R"({"due":"12.00","in_stock":true,"note":"2 lines approved by Ana","rounded":16})"
            "\n");
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
}


// Everyday Python (module constants, a dataclass, a comprehension, the list
// built-ins, `match`, rounding and f-strings) as an execution of the real
// norvane-local.
constexpr std::string_view kPythonProgram = R"(from dataclasses import dataclass
from norvane import effect, program, wait_for_event

TAX = {"book": 0.0, "food": 0.07}
FREE_FROM = 50


@dataclass
class Line:
    kind: str
    price: float
    qty: int = 1

    def total(self):
        return self.price * self.qty * (1 + tax(self.kind))


def tax(kind):
    match kind:
        case "book":
            return TAX["book"]
        case "food":
            return TAX["food"]
        case _:
            return 0.2


def shipping(zone):
    match zone:
        case "home" | "near":
            return 0
        case "far":
            return 7.5
        case _:
            return 12


@program
async def main():
    order = await effect("order", lambda: {"zone": "far", "items": [
        {"kind": "book", "price": 12.5, "qty": 2}, {"kind": "food", "price": 1.99, "qty": 3}]})
    lines = [Line(item["kind"], item["price"], item.get("qty", 1)) for item in order["items"]]
    who: str = await wait_for_event("approved")
    total = sum(line.total() for line in lines)
    fee = 0 if total >= FREE_FROM else shipping(order["zone"])
    await effect("quote", lambda: "ok", {"total": total, "fee": fee})
    grand = round(total + fee, 2)
    cheapest = min(lines, key=lambda line: line.price)
    await effect("charge", lambda: "ok", {"amount": grand, "by": who})
    text = f"Total for {who}: {total:.2f}"
    await effect("receipt", lambda: "sent", {"text": text})
    kinds = [line.kind for line in sorted(lines, key=lambda line: line.price, reverse=True)]
    return {"total": grand, "text": text, "cheapest": cheapest, "kinds": kinds,
            "any_food": "food" in kinds}
)";

TEST(DevPython, EverydayProgram) {
  testing::TempProject dir;
  const Ran init =
      testing::run_norvane(dir.path(), {}, {"init", "--language", "python", "--name", "shop"});
  ASSERT_EQ(init.code, 0) << init.err;
  std::ofstream(dir.path() / "src" / "program.py") << kPythonProgram;

  Background dev(dir.path(), {}, testing::built("norvane"), dev_arguments());
  ASSERT_TRUE(dev.wait_out(kReady)) << dev.out() << dev.err();
  // What python3 gives for the same program, its dataclass written as a dict.
  EXPECT_EQ(approved_result(dir.path(), runtime_of(dev), {"start", "program"}, "Vessa"),
            "\n  Status  completed\n  Result  "
            R"({"any_food":true,"cheapest":{"kind":"food","price":1.99,"qty":3},)"
            R"("kinds":["book","food"],"text":"Total for Vessa: 31.39","total":38.89})"
            "\n")
      << dev.out();
  dev.signal(SIGINT);
  EXPECT_EQ(dev.wait(), 0);
}

}  // namespace
}  // namespace norvane_session
