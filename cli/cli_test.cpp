/*
 * Tests the command-line grammar through `parse` alone, so no case prints or ends the process.
 * Each test walks a table of argument lists and checks which alternative of `Parsed` comes back:
 * an `Invocation` equal to an expected struct, `Shown` text with its exit code, or a `CliError`
 * with its code and raw flag. Every assertion message carries the arguments as `describe` renders
 * them.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

namespace norvane_cli::cli {
namespace {

using Args = std::vector<std::string>;
// Shorthand for the absent optionals in the expected structs.
constexpr auto none = std::nullopt;

// Brackets each argument so empty or space-padded ones stay visible in failure messages; {"init",
// "--name="} renders as `norvane [init] [--name=]`.
std::string describe(const Args& args) {
  std::string out = "norvane";
  for (const auto& arg : args) out += " [" + arg + "]";
  return out;
}

// Cases cover defaults, the `--opt value` and `--opt=value` forms, a bare `--name=` giving an
// empty string, values kept untrimmed, and `--` or a lone `-` as positionals. A port may be any
// decimal form with a whole value in range: `1e3` expects 1000 and `.5E1` expects 5. For
// `executions inspect`, `--remote` sets the flag whether it comes before the subcommand, after it,
// or on both sides.
TEST(Grammar, BuildsInvocations) {
  const struct {
    Args args;
    Invocation expected;
  } cases[] = {
      {{"init"}, Init{false, none, none, none}},
      {{"init", "--example"}, Init{false, none, none, true}},
      {{"init", "--no-example"}, Init{false, none, none, false}},
      {{"init", "-f", "--language", "rust", "--name="}, Init{true, "rust", "", none}},
      {{"init", "--force", "--language=  Rust "}, Init{true, "  Rust ", none, none}},
      {{"dev"}, Dev{none, none}},
      {{"dev", "--host", "0.0.0.0", "--port", "3477"}, Dev{"0.0.0.0", 3477}},
      {{"dev", "--port", "3477.0"}, Dev{none, 3477}},
      {{"dev", "--port", "+3477"}, Dev{none, 3477}},
      {{"dev", "--port", "1e3"}, Dev{none, 1000}},
      {{"dev", "--port", "3477.0000000000000001"}, Dev{none, 3477}},
      {{"dev", "--port", "65535"}, Dev{none, 65535}},
      {{"dev", "--port", ".5E1"}, Dev{none, 5}},
      {{"deploy"}, Deploy{none}},
      {{"deploy", "--program", "greet"}, Deploy{"greet"}},
      {{"programs"}, Programs{false}},
      {{"programs", "--remote"}, Programs{true}},
      {{"executions"}, Executions{false}},
      {{"executions", "--remote"}, Executions{true}},
      {{"executions", "inspect", "ID"}, Inspect{"ID", false}},
      {{"executions", "--remote", "inspect", "ID"}, Inspect{"ID", true}},
      {{"executions", "inspect", "ID", "--remote"}, Inspect{"ID", true}},
      {{"executions", "--remote", "inspect", "--remote", "ID"}, Inspect{"ID", true}},
      {{"start", "greet"}, Start{"greet", none, false}},
      {{"start", "greet", "--input", "{\"a\":1}", "--remote"}, Start{"greet", "{\"a\":1}", true}},
      {{"start", "--input=-1", "greet"}, Start{"greet", "-1", false}},
      {{"start", "--", "-weird"}, Start{"-weird", none, false}},
      {{"start", "-"}, Start{"-", none, false}},
      {{"send", "exec_1", "approve"}, Send{"exec_1", "approve", none, false}},
      {{"send", "exec_1", "approve", "--payload=-1", "--remote"},
       Send{"exec_1", "approve", "-1", true}},
      {{"cancel", "exec_1"}, Cancel{"exec_1", false}},
      {{"result", "exec_1", "--remote"}, Result{"exec_1", true}},
      {{"bench", "greet", "--effects", "live", "--events", "e.json", "--out", "r.json"},
       Bench{"greet", none, "live", "e.json", "r.json"}},
      {{"verify", "greet"}, Verify{"greet", none, none, none, none, Faults::Sample}},
      {{"verify", "greet", "--faults", "all", "--input", "[]"},
       Verify{"greet", "[]", none, none, none, Faults::All}},
      {{"verify", "--faults=sample", "greet"},
       Verify{"greet", none, none, none, none, Faults::Sample}},
      {{"whoami"}, Whoami{}},
      {{"secrets", "list"}, Secrets{{SecretsCommand::Action::List, ""}}},
      {{"secrets", "set", "API_KEY"}, Secrets{{SecretsCommand::Action::Set, "API_KEY"}}},
      {{"secrets", "delete", "API=abc"}, Secrets{{SecretsCommand::Action::Delete, "API=abc"}}},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.args);
    // ASSERT rather than EXPECT, since `std::get` on the next line would throw if another
    // alternative came back.
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << describe(c.args);
    EXPECT_EQ(std::get<Invocation>(parsed), c.expected) << describe(c.args);
  }
}

// Help and version end the process with a code; errors come back as values.
TEST(Grammar, StopsWithoutInvocation) {
  // Shown cases are help and version at code 0 and a missing command at code 2; `--version` or
  // `-V` after a command's arguments is an error, not version text.
  const struct {
    Args args;
    bool shown;  // text for standard output, else a CliError
    int code;
  } cases[] = {
      {{}, true, 2},
      {{"secrets"}, true, 2},
      {{"--help"}, true, 0},
      {{"-h"}, true, 0},
      {{"help"}, true, 0},
      {{"-V"}, true, 0},
      {{"--version"}, true, 0},
      {{"help", "start"}, true, 0},
      {{"help", "executions", "inspect"}, true, 0},
      {{"executions", "help", "inspect"}, true, 0},
      {{"start", "-h"}, true, 0},
      {{"secrets", "set", "--help"}, true, 0},
      {{"help", "nosuch"}, false, 2},
      {{"bogus"}, false, 2},
      {{"--remote", "programs"}, false, 2},
      {{"start"}, false, 2},
      {{"start", "greet", "--version"}, false, 2},
      {{"start", "greet", "-V"}, false, 2},
      {{"start", "greet", "extra"}, false, 2},
      {{"start", "a", "--input", "a", "--input", "b"}, false, 2},
      {{"programs", "--remote", "--remote"}, false, 2},
      {{"programs", "--remote=yes"}, false, 2},
      {{"whoami", "--remote"}, false, 2},
      {{"start", "greet", "--input"}, false, 2},
      {{"dev", "--port", "-1"}, false, 2},
      {{"verify", "greet", "--faults", "ALL"}, false, 2},
      {{"verify", "greet", "--faults", "some"}, false, 2},
      {{"secrets", "set"}, false, 2},
      {{"secrets", "--"}, false, 2},
      {{"init", "-fx"}, false, 2},
      {{"start", "\xff\xfe"}, false, 2},
      {{"init", "--example", "--no-example"}, false, 1},
  };
  // Shown and error cases share one table; `shown` picks which alternative must come back.
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.args);
    if (c.shown) {
      ASSERT_TRUE(std::holds_alternative<Shown>(parsed)) << describe(c.args);
      EXPECT_EQ(std::get<Shown>(parsed).code, c.code) << describe(c.args);
    } else {
      ASSERT_TRUE(std::holds_alternative<CliError>(parsed)) << describe(c.args);
      const CliError& error = std::get<CliError>(parsed);
      EXPECT_EQ(error.code(), c.code) << describe(c.args);
      // Ties the raw flag to code 2: every grammar error here is raw, while the one code-1 case,
      // `--example` with `--no-example`, comes from a check made after parsing and is not raw.
      EXPECT_EQ(error.raw(), c.code == 2) << describe(c.args);
    }
  }
}

// Every port here is refused with code 1, the title `Command failed` and a single detail line. By
// contrast, `dev --port -1` in the table above ends as a code-2 grammar error; each value here is
// attached with `=`.
TEST(Grammar, RefusesBadPorts) {
  for (const char* port : {"0", "-0", "65536", "80.5", "inf", "nan", "0x50", "abc", " 3477",
                           "3477 ", "", "1e400", "1e-400", "+", ".", "1e", "3_477", "٣٤٧٧"}) {
    const Args args = {"dev", std::string("--port=") + port};
    const Parsed parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliError>(parsed)) << port;
    const CliError& error = std::get<CliError>(parsed);
    EXPECT_EQ(error.code(), 1) << port;
    EXPECT_EQ(error.title(), "Command failed") << port;
    // ASSERT so that indexing `details()[0]` below never reads past an empty list.
    ASSERT_EQ(error.details().size(), 1u);
    EXPECT_EQ(error.details()[0].value, "`--port` must be a positive integer.") << port;
  }
}

// Fault words map both ways, and parsing is case-sensitive: `All` is not accepted.
TEST(Grammar, FaultsWords) {
  EXPECT_EQ(to_string(Faults::Sample), "sample");
  EXPECT_EQ(to_string(Faults::All), "all");
  EXPECT_EQ(parse_faults("all"), Faults::All);
  EXPECT_EQ(parse_faults("All"), std::nullopt);
}

}  // namespace
}  // namespace norvane_cli::cli
