// `norvane bench` and `norvane verify` as real processes: on a project made
// by `norvane init` in each language whose compiler is here, and the command
// wiring on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "session/testing.hpp"
#include "verify/test_support.hpp"

namespace norvane_verify::bench {
namespace {

namespace fs = std::filesystem;
using norvane_session::testing::Ran;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path from_env(const char* variable) {
  const char* value = std::getenv(variable);
  return fs::absolute(value != nullptr ? value : ".");
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs the built norvane in `dir`, with TMPDIR at the test's private directory.
Ran norvane(const fs::path& dir, const fs::path& tmp, const std::vector<std::string>& args) {
  return norvane_session::testing::run_norvane(dir, {{"TMPDIR", tmp.string()}}, args);
}

std::string describe(const Ran& ran) { return "stdout:\n" + ran.out + "\nstderr:\n" + ran.err; }

TEST(Process, BenchReachesDiscovery) {
  test::PrivateTmp tmp;
  fs::create_directories(tmp.path() / "project");
  std::ofstream(tmp.path() / "project/norvane.toml")
      << "[project]\nname = \"empty\"\nprograms = [\"src/**/*.ts\"]\n";
  for (const char* command : {"bench", "verify"}) {
    const auto output = norvane(tmp.path() / "project", tmp.path(), {command, "program"});
    EXPECT_EQ(output.code, 1) << describe(output);
    EXPECT_THAT(output.err, HasSubstr("No programs found")) << describe(output);
    EXPECT_EQ(output.out, "");
  }
  EXPECT_THAT(tmp.entries(), ::testing::ElementsAre("project"));
}

// A TypeScript compiler that dies before its first reply: how it ended and its
// last words come first.
TEST(Process, CompilerThatDies) {
  if (!on_path("node")) GTEST_SKIP() << "no node on PATH";
  test::PrivateTmp tmp;
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project / "src");
  std::ofstream(project / "norvane.toml")
      << "[project]\nname = \"dies\"\nprograms = [\"src/*.ts\"]\n";
  std::ofstream(project / "src/program.ts") << "export default async function program() {}\n";
  const fs::path helper = tmp.path() / "helper.mjs";
  std::ofstream(helper) << "process.stderr.write('helper: cannot load its parser\\n');\n"
                           "process.exit(3);\n";
  const auto ran = norvane_session::testing::run_norvane(
      project, {{"TMPDIR", tmp.path().string()}, {"NORVANE_NODE_HELPER", helper.string()}},
      {"bench", "program"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "\n✖ Command failed\n\n  Reason  The TypeScript compiler stopped before it replied "
            "(exit status 3).\nhelper: cannot load its parser\n");
}

struct Language {
  const char* id;
  const char* program;  // the scaffold's example program
  // The kitchen-sink program of verify/testdata/kitchen_sink in this language,
  // copied to the project's src/ (its id is "kitchen"); none yet where absent.
  const char* kitchen_sink;
  // Why the language cannot run here; empty when it can.
  std::string (*missing)();
  // What standard error shows while the example's effects are built.
  std::string building;
  // src/spin.*, which sums the numbers it is given in a loop, then counts
  // that total down by recursion (which no durable yield can cut), and its
  // input around them: "{}" stands for the numbers.
  const char* spin_file;
  const char* spin_source;
  const char* spin_input;
  // Where spin fails: in the recursion, past the budget, and at its loop,
  // given a number.
  const char* budget_at;
  const char* loop_at;
  // src/broken.*, refused twice: its source and the refusals.
  const char* broken_file;
  const char* broken_source;
  const char* refusals;
};

const Language kLanguages[] = {
    {"typescript", "program", "kitchen.ts",
     [] {
       const char* helper = std::getenv("NORVANE_NODE_HELPER");
       if (helper == nullptr || !fs::exists(helper))
         return std::string("no TypeScript compiler helper (NORVANE_NODE_HELPER)");
       return on_path("node") ? std::string() : std::string("no node on PATH");
     },
     "", "spin.ts",
     "function down(n: number): number {\n"
     "  return n <= 0 ? 0 : 1 + down(n - 1);\n"
     "}\n\n"
     "export default async function spin(input: { values: number[] }) {\n"
     "  let total = 0;\n"
     "  for (const v of input.values) {\n"
     "    total = total + v;\n"
     "  }\n"
     "  return down(total);\n"
     "}\n",
     R"({"values": {}})", "src/spin.ts:2:15", "src/spin.ts:7:3",
     "broken.ts",
     "export default async function broken() {\n  for (const k in {}) {}\n  class A {}\n}\n",
     "src/broken.ts:2:3: `for … in` is not supported: the engine cannot list an object's keys; loop over the "
     "names written out, as in `for (const k of ['a', 'b'])`, and read `o[k]`\n"
     "src/broken.ts:3:3: classes are not supported: use object literals and functions (an error class extends "
     "`Error`)"},
    {"python", "program", "kitchen.py",
     [] {
       if (!fs::exists(from_env("NORVANE_SOURCE_DIR") / "compilers/python/nrx_engine")) {
         return std::string("no Python compiler (compilers/python/nrx_engine)");
       }
       return on_path("python3") ? std::string() : std::string("no python3 on PATH");
     },
     "", "spin.py",
     "from norvane import program\n\n"
     "def down(n):\n"
     "    return 0 if n <= 0 else 1 + down(n - 1)\n\n"
     "@program\n"
     "async def spin(input):\n"
     "    total = 0\n"
     "    for v in input[\"values\"]:\n"
     "        total = total + v\n"
     "    return down(total)\n",
     R"({"values": {}})", "src/spin.py:4:22", "src/spin.py:9:5",
     "broken.py",
     "from norvane import program\n\n@program\nasync def broken():\n    global q\n    del q\n",
     "src/broken.py:5:5: `global` declarations are not supported\n"
     "src/broken.py:6:5: `del` statements are not supported"},
    {"rust", "demo", nullptr,
     [] {
       if (!fs::exists(from_env("NORVANE_BUILD_DIR") / "bin/nrx-rust-compile")) {
         return std::string("no Rust compiler (nrx-rust-compile)");
       }
       return on_path("cargo") ? std::string() : std::string("no cargo on PATH");
     },
     "Building the Rust effects of demo (the first build takes about half a minute)…\n", "spin.rs",
     "fn down(n: f64) -> f64 {\n"
     "    if n <= 0.0 { 0.0 } else { 1.0 + down(n - 1.0) }\n"
     "}\n\n"
     "pub async fn main(values: Vec<f64>) -> Result<f64, String> {\n"
     "    let mut total = 0.0;\n"
     "    for v in values.iter() {\n"
     "        total = total + v;\n"
     "    }\n"
     "    Ok(down(total))\n"
     "}\n",
     "[{}]", "src/spin.rs:2:13", "src/spin.rs:7:14",
     "broken.rs",
     "pub async fn main() -> Result<f64, String> {\n"
     "    let a: f32 = 1.0;\n"
     "    let b = unsafe { 2.0 };\n"
     "    Ok(b)\n"
     "}\n",
     "src/broken.rs:2:12: `f32` is not supported: numbers are f64\n"
     "src/broken.rs:3:13: `unsafe` is not supported"},
};

std::string baseline_status(const fs::path& report) {
  std::ifstream in(report);
  return nlohmann::json::parse(in, nullptr, false).value("/baseline/status"_json_pointer, "");
}

// Effects in a loop, a caught failure, a sleep, two events from --events and a
// race recover at every checkpoint; a fixture answering "__fail__" fails the
// program; a report into a missing directory fails after the summary.
void kitchen_sink(const fs::path& project, const fs::path& tmp, const char* source) {
  const fs::path testdata = fs::path(NORVANE_VERIFY_TESTDATA) / "kitchen_sink";
  fs::copy_file(testdata / source, project / "src" / source);
  const std::string events = (testdata / "events.json").string();

  const auto verify = norvane(project, tmp,
                              {"verify", "kitchen", "--input", R"({"amount": 3})", "--effects",
                               "live", "--events", events, "--faults", "all", "--out", "k.json"});
  EXPECT_EQ(verify.code, 0) << describe(verify);
  EXPECT_THAT(verify.out, HasSubstr("\n✔ Recovery verified at every checkpoint\n"));
  std::ifstream in(project / "k.json");
  const auto report = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(report.value("/baseline/result"_json_pointer, nlohmann::json()),
            nlohmann::json::parse(R"({"approved": "yes", "caught": "failed", "charged":
              "charged", "first": "sent", "shipped": "now", "steps": ["stepped", "stepped",
              "stepped"]})"))
      << describe(verify);

  const auto failing =
      norvane(project, tmp,
              {"bench", "kitchen", "--effects", (testdata / "failing.json").string(), "--events",
               events, "--out", "f.json"});
  EXPECT_EQ(failing.code, 0) << describe(failing);
  EXPECT_EQ(baseline_status(project / "f.json"), "failed");

  const auto unwritable = norvane(
      project, tmp,
      {"bench", "kitchen", "--effects", "live", "--events", events, "--out", "missing/r.json"});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_THAT(unwritable.out, StartsWith("Norvane benchmark — kitchen\n"));
  EXPECT_THAT(unwritable.out, ::testing::EndsWith("delays.\n"));
  EXPECT_THAT(unwritable.err,
              HasSubstr("Failed to write missing/r.json: No such file or directory"));
}

// The engine's own failures end both commands with its text and the place in
// the program: a recursion past the instruction budget, and a value of the
// wrong kind.
void engine_failures(const fs::path& project, const fs::path& tmp, const Language& language) {
  std::ofstream(project / "src" / language.spin_file) << language.spin_source;
  std::string eighty = "[0";
  for (int i = 1; i < 80; ++i) eighty += "," + std::to_string(i);
  eighty += "]";
  const struct {
    std::string numbers;
    std::string reason;
  } cases[] = {
      {eighty, "instruction budget exhausted at " + std::string(language.budget_at)},
      {"5", "for requires a list or array at " + std::string(language.loop_at)},
  };
  for (const char* command : {"bench", "verify"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.reason);
      std::string input = language.spin_input;
      input.replace(input.find("{}"), 2, c.numbers);
      const auto ran = norvane(project, tmp, {command, "spin", "--input", input});
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, "\n✖ Command failed\n\n  Reason  " + c.reason + "\n");
    }
  }
}

// A refused file ends the command with each refusal once, each naming the
// file as the project knows it.
void compile_failure(const fs::path& project, const fs::path& tmp, const Language& language) {
  const fs::path broken = project / "src" / language.broken_file;
  std::ofstream(broken) << language.broken_source;
  const auto ran = norvane(project, tmp, {"bench", "broken"});
  fs::remove(broken);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "\n✖ Compilation failed\n\n" + std::string(language.refusals) +
                         "\n\n  File  src/" + language.broken_file + "\n");
}

class Scaffold : public ::testing::TestWithParam<Language> {};

// One project per language serves every command: a compile is the slow part.
TEST_P(Scaffold, BenchAndVerify) {
  const Language& language = GetParam();
  if (const std::string missing = language.missing(); !missing.empty()) {
    GTEST_SKIP() << language.id << " skipped: " << missing;
  }
  test::PrivateTmp tmp;
  const fs::path project = tmp.path() / "demo";
  fs::create_directories(project);
  const auto init = norvane(project, tmp.path(),
                            {"init", "--language", language.id, "--name", "demo", "--example"});
  ASSERT_EQ(init.code, 0) << describe(init);

  const auto bench = norvane(project, tmp.path(),
                             {"bench", language.program, "--effects", "live", "--out", "r.json"});
  ASSERT_EQ(bench.code, 0) << describe(bench);
  // The first command builds the example's effects, if any; later ones find them built.
  EXPECT_EQ(bench.err, language.building);
  EXPECT_THAT(bench.out, StartsWith("Norvane benchmark — " + std::string(language.program) + "\n"));
  EXPECT_THAT(bench.out, ::testing::EndsWith("\nResults written to r.json\n"));
  std::ifstream in(project / "r.json");
  const auto report = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(report.is_object()) << describe(bench);
  EXPECT_EQ(report["baseline"]["status"], "completed") << report.dump(2);
  EXPECT_FALSE(report.contains("fault_injection"));
  const auto& result = report["baseline"]["result"];
  // The example waits for an event that nobody queued: it is answered "ok".
  if (result.is_object()) {
    EXPECT_EQ(result["from"], "ok") << report.dump(2);
  }

  const auto verify = norvane(project, tmp.path(),
                              {"verify", language.program, "--effects", "live", "--faults", "all"});
  EXPECT_EQ(verify.code, 0) << describe(verify);
  EXPECT_THAT(verify.out, HasSubstr("\n✔ Recovery verified at every checkpoint\n"))
      << describe(verify);
  EXPECT_EQ(verify.err, "");

  engine_failures(project, tmp.path(), language);
  compile_failure(project, tmp.path(), language);
  if (language.kitchen_sink != nullptr) kitchen_sink(project, tmp.path(), language.kitchen_sink);
  EXPECT_THAT(tmp.entries(), ::testing::ElementsAre("demo"));
}

INSTANTIATE_TEST_SUITE_P(Languages, Scaffold, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace norvane_verify::bench
