/*
 * Tests load_config against norvane.toml files written into a fresh temporary directory for each
 * test. The ConfigTest fixture creates and removes that directory, and write replaces the manifest
 * before each load. Messages runs a table of broken files, each expected to fail with one exact
 * message, listed in the order the loader checks them, so together they pin down which error wins
 * when several apply. ReadsProject checks the trimmed values read from a valid file, MissingFile
 * checks the error when no regular file is found, and DeepInput checks that a very deeply nested
 * input table still yields its datetime error.
 */
#include "cli/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "system/files.hpp"
#include "system/random.hpp"

namespace norvane_cli::config {
namespace {

namespace paths = norvane_system::paths;

namespace fs = std::filesystem;

// Smallest project section that loads; cases append triggers or extra keys after it.
constexpr const char* kProject = "[project]\nname = \"demo\"\nprograms = \"src/*.ts\"\n";

class ConfigTest : public ::testing::Test {
 protected:
  // Loading a cron trigger may start node; with SIGPIPE ignored, a broken pipe to such a child
  // comes back as an error instead of the signal's default action of ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The random token keeps test runs that happen at the same time from sharing one directory.
    dir_ = fs::temp_directory_path() / ("norvane-config-test-" + paths::random_token());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    // Whatever sits at the path is cleared first, including a directory, which the stream alone
    // could not open for writing.
    fs::remove_all(dir_ / "norvane.toml");
    std::ofstream(dir_ / "norvane.toml", std::ios::binary) << text;
  }
  fs::path dir_;
};

// The reason of the error for `text` as norvane.toml, or "ok".
std::string outcome(const CliResult<ProjectConfig>& result) {
  // Errors without details, such as the missing or non-UTF-8 manifest, are compared by title;
  // every other error is compared by its first detail's value.
  if (result) return "ok";
  return result.error().details().empty() ? result.error().title()
                                          : result.error().details().front().value;
}

// One fixture per message, in the order the checks run.
TEST_F(ConfigTest, Messages) {
  const std::string project = kProject;
  // Complete trigger headers with no schedule, timezone or input; cases append the key under test.
  const std::string cron = "[[triggers]]\nname = \"nightly\"\ntype = \"cron\"\nprogram = \"p\"\n";
  const std::string hook = "[[triggers]]\nname = \"hook\"\ntype = \"webhook\"\nprogram = \"p\"\n";
  // Orders this table fixes: top-level and input keys are reported in sorted order, so alpha comes
  // before zeta and input.a before input.b; an input's datetime or number error comes before the
  // webhook and schedule checks; a trigger's position reads 1-based in "Trigger N" messages but
  // 0-based in "triggers[N]"; names are trimmed before messages and the duplicate check, while
  // type must match exactly; and a duplicate is reported only after every trigger has passed its
  // own checks.
  const struct {
    const char* name;
    std::string toml;
    std::string expected;
  } cases[] = {
      {"not UTF-8", "[project]\nname = \"\xff\"\n", "No norvane.toml found"},
      {"TOML syntax", "[project\n",
       "Error while parsing table header: expected ']', saw '\\n' (line 1, column 9)"},
      {"unknown top-level keys, first in order", "zeta = 1\nalpha = 2\n" + project,
       "Unknown field `alpha` in norvane.toml."},
      {"empty file", "", "`[project].name` is required."},
      {"project not a table", "project = \"demo\"\n", "`[project].name` is required."},
      {"unknown project key", project + "extra = 1\n", "Unknown field `extra` in [project]."},
      {"blank name", "[project]\nname = \"  \"\nprograms = \"x\"\n",
       "`[project].name` is required."},
      {"name not a string", "[project]\nname = 5\nprograms = \"x\"\n",
       "`[project].name` is required."},
      {"programs missing", "[project]\nname = \"a\"\n",
       "`[project].programs` must be a glob or a list of globs."},
      {"programs empty", "[project]\nname = \"a\"\nprograms = []\n",
       "`[project].programs` must be a glob or a list of globs."},
      {"programs blank", "[project]\nname = \"a\"\nprograms = [\"x\", \" \"]\n",
       "`[project].programs` must be a glob or a list of globs."},
      {"programs mixed", "[project]\nname = \"a\"\nprograms = [\"x\", 1]\n",
       "`[project].programs` must be a glob or a list of globs."},
      {"programs a number", "[project]\nname = \"a\"\nprograms = 5\n",
       "`[project].programs` must be a glob or a list of globs."},
      {"triggers a table", project + "[triggers]\nname = \"x\"\n",
       "`triggers` must be an array of tables."},
      {"trigger not a table", "triggers = [1]\n" + project, "Trigger 1 must be a table."},
      {"second trigger not a table",
       "triggers = [{name = \"a\", type = \"webhook\", program = \"p\"}, 2]\n" + project,
       "Trigger 2 must be a table."},
      {"unknown trigger key", project + cron + "schedule = \"* * * * *\"\nbogus = 1\n",
       "Unknown field `bogus` in triggers[0]."},
      {"trigger without name", project + "[[triggers]]\ntype = \"cron\"\n",
       "Trigger 1 requires a name."},
      {"type with a capital", project + "[[triggers]]\nname = \" nightly \"\ntype = \"Cron\"\n",
       "Trigger \"nightly\" type must be webhook or cron."},
      {"type with a blank", project + "[[triggers]]\nname = \"nightly\"\ntype = \" cron\"\n",
       "Trigger \"nightly\" type must be webhook or cron."},
      {"blank program",
       project + "[[triggers]]\nname = \"nightly\"\ntype = \"cron\"\nprogram = \" \"\n",
       "Trigger \"nightly\" requires a program."},
      {"date in input",
       project + cron + "schedule = \"* * * * *\"\ninput = { when = 1979-05-27, a = 1 }\n",
       "TOML datetimes are not allowed at nightly.input.when."},
      {"NaN in input", project + cron + "schedule = \"* * * * *\"\ninput = [1, nan]\n",
       "Invalid number at nightly.input[1]."},
      {"first error in key order", project + cron + "input = { b = 07:32:00, a = [inf] }\n",
       "Invalid number at nightly.input.a[0]."},
      {"date in a webhook input comes first",
       project + hook + "input = { at = 1979-05-27T07:32:00Z }\n",
       "TOML datetimes are not allowed at hook.input.at."},
      {"webhook with a time zone", project + hook + "timezone = \"UTC\"\n",
       "Webhook trigger \"hook\" cannot set schedule, timezone, or input."},
      {"cron without schedule", project + cron, "Cron trigger \"nightly\" requires a schedule."},
      {"cron with a blank schedule", project + cron + "schedule = \" \"\n",
       "Cron trigger \"nightly\" requires a schedule."},
      {"four fields", project + cron + "schedule = \"* * * *\"\n",
       "Cron trigger \"nightly\" schedule must have five fields."},
      {"bad field", project + cron + "schedule = \"61 * * * *\"\n",
       "Cron trigger \"nightly\" has an invalid schedule."},
      {"time zone not a string", project + cron + "schedule = \"* * * * *\"\ntimezone = 5\n",
       "Cron trigger \"nightly\" has an invalid timezone."},
      {"blank time zone", project + cron + "schedule = \"* * * * *\"\ntimezone = \" \"\n",
       "Cron trigger \"nightly\" has an invalid timezone."},
      {"option-like time zone",
       project + cron + "schedule = \"* * * * *\"\ntimezone = \"--version\"\n",
       "Cron trigger \"nightly\" has an invalid timezone."},
      {"later trigger error before duplicate",
       project + hook + hook + "[[triggers]]\nname = \"x\"\ntype = \"cron\"\n",
       "Trigger \"x\" requires a program."},
      {"duplicate after trimming",
       project + hook + "[[triggers]]\nname = \"hook \"\ntype = \"webhook\"\nprogram = \"q\"\n",
       "Trigger name \"hook\" is duplicated."},
  };
  // All cases share one manifest path, and write replaces it each time; the case name labels any
  // failure.
  for (const auto& c : cases) {
    write(c.toml);
    EXPECT_EQ(outcome(load_config(dir_)), c.expected) << c.name;
  }
}

// The missing-manifest error has a title, a hint and exit code 1, but no details.
TEST_F(ConfigTest, MissingFile) {
  const auto missing = load_config(dir_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().title(), "No norvane.toml found");
  EXPECT_TRUE(missing.error().details().empty());
  EXPECT_EQ(missing.error().hint(),
            "Run `norvane init` or add norvane.toml with `[project].programs`.");
  EXPECT_EQ(missing.error().code(), 1);

  // A directory named norvane.toml is reported exactly like a missing file.
  fs::create_directories(dir_ / "norvane.toml");
  EXPECT_EQ(outcome(load_config(dir_)), "No norvane.toml found");
}

// Surrounding blanks are trimmed from the project name, each glob, and each trigger's name,
// program and schedule; the blanks inside the schedule stay.
TEST_F(ConfigTest, ReadsProject) {
  write(R"(
[project]
name = "  demo  "
programs = [" src/*.ts ", "py/**/*.py"]

[[triggers]]
name = " nightly "
type = "cron"
program = " report "
schedule = " 0 3 * * * "
input = { z = 1, a = [true, "x", 1.5], t = { k = "v" } }

[[triggers]]
name = "hook"
type = "webhook"
program = "ingest"
)");
  const auto config = load_config(dir_);
  ASSERT_TRUE(config.has_value()) << outcome(config);
  EXPECT_EQ(config->root, dir_);
  EXPECT_EQ(config->manifest, dir_ / "norvane.toml");
  EXPECT_EQ(config->name, "demo");
  EXPECT_EQ(config->programs, (std::vector<std::string>{"src/*.ts", "py/**/*.py"}));
  ASSERT_EQ(config->triggers.size(), 2u);
  const Trigger& nightly = config->triggers[0];
  EXPECT_EQ(nightly.name, "nightly");
  EXPECT_EQ(nightly.kind, "cron");
  EXPECT_EQ(nightly.program, "report");
  EXPECT_EQ(nightly.schedule, "0 3 * * *");
  EXPECT_EQ(nightly.timezone, "UTC");
  ASSERT_TRUE(nightly.input.has_value());
  // Keys come out sorted, not in the order written, because nlohmann::json's default object type
  // keeps its keys ordered.
  EXPECT_EQ(nightly.input->dump(), R"({"a":[true,"x",1.5],"t":{"k":"v"},"z":1})");
  const Trigger& hook = config->triggers[1];
  EXPECT_EQ(hook.kind, "webhook");
  // A webhook trigger leaves all three cron-only fields empty, with no "UTC" default.
  EXPECT_EQ(hook.schedule, std::nullopt);
  EXPECT_EQ(hook.timezone, std::nullopt);
  EXPECT_EQ(hook.input, std::nullopt);

  // A single string for programs becomes a one-element list, trimmed like the list entries.
  write("[project]\nname = \"a\"\nprograms = \"  one/*.py \"\n");
  const auto single = load_config(dir_);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->programs, std::vector<std::string>{"one/*.py"});
  EXPECT_TRUE(single->triggers.empty());
}

// Nesting far deeper than any real input must not exhaust the stack.
TEST_F(ConfigTest, DeepInput) {
  // key ends up as "k" followed by 20000 ".k" segments, so the datetime sits 20001 tables below
  // input.
  std::string key = "k";
  for (int i = 0; i < 20000; ++i) key += ".k";
  write(std::string(kProject) +
        "[[triggers]]\nname = \"t\"\ntype = \"cron\"\nprogram = \"p\"\nschedule = \"* * * * *\"\n"
        "[triggers.input]\n" +
        key + " = 1979-05-27\n");
  // The path in the message is the trigger name, then "input", then the full dotted key.
  const std::string path = "t.input." + key;
  EXPECT_EQ(outcome(load_config(dir_)), "TOML datetimes are not allowed at " + path + ".");
}

}  // namespace
}  // namespace norvane_cli::config
