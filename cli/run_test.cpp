// Runs the built `norvane` as a real process and checks its streams and exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace norvane_cli {
namespace {

namespace paths = norvane_system::paths;

namespace fs = std::filesystem;

// Resolves the binary under NORVANE_BUILD_DIR, or under the test's own working directory when that
// variable is unset; for example, a build directory of /b gives /b/bin/norvane.
fs::path norvane_binary() {
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  // Absolute, because the program runs in another working directory.
  return fs::absolute(fs::path(build != nullptr ? build : ".") / "bin" / "norvane");
}

// A fresh working directory, so no stray .env or norvane.toml is read.
class ProcessTest : public ::testing::Test {
 protected:
  // Each test gets its own directory named with a random token, so tests running concurrently
  // never share one. SetUp runs before every TEST_F body.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvane-run-test-" + paths::random_token());
    // This overload throws on failure, which fails the test before any case runs.
    fs::create_directories(dir_);
  }
  // remove_all also clears whatever the program wrote there, including subdirectories.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the binary through env rather than directly. env drops NORVANE_TOKEN from the inherited
  // environment and changes into dir_ before exec, so every case starts from the same state
  // whatever shell launched the tests.
  paths::CommandOutput run(const std::vector<std::string>& args) {
    // The binary comes after env's own options, so the arguments appended below reach the program
    // and are not read by env.
    std::vector<std::string> argv = {"-u", "NORVANE_TOKEN", "-C", dir_.string(),
                                     norvane_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // An empty input, so the program's standard input ends at once instead of waiting on a
    // terminal.
    auto output = paths::command_output("env", argv, {});
    // A failed start is recorded, but the case goes on with an empty CommandOutput, so the stream
    // comparisons still report which command line was involved.
    EXPECT_TRUE(output.has_value());
    return output.value_or(paths::CommandOutput{});
  }

  // Per-test working directory: set in SetUp, removed in TearDown.
  fs::path dir_;
};

// Compared byte for byte with standard output, so any change of wording, order or spacing in the
// program's help must be mirrored here.
constexpr const char* kTopHelp = R"(Durable execution for TypeScript, Python, and Rust

Usage: norvane <COMMAND>

Commands:
  init        Create a project in the current directory
  dev         Run programs on the local runtime
  deploy      Deploy this project to Norvane Cloud
  programs    List programs
  executions  List executions
  start       Start a program
  send        Send an event to a waiting execution
  cancel      Cancel an execution
  result      Show an execution result
  bench       Measure one healthy local run
  verify      Check that a local program recovers after a checkpoint
  whoami      Show the signed-in Norvane Cloud workspace
  secrets     Manage project secrets on Norvane Cloud
  help        Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version

Local commands use `norvane dev`. `deploy`, `whoami`, and `secrets` use Norvane Cloud.
Add `--remote` to programs, executions, start, send, result, and cancel to use Norvane Cloud.
)";

// Help of the start subcommand, expected both from "help start" and from "start --help".
constexpr const char* kStartHelp = R"(Start a program

Usage: norvane start [OPTIONS] <PROGRAM>

Arguments:
  <PROGRAM>  Program name

Options:
      --input <INPUT>  JSON value or a path to a JSON file. Omitted input is []
      --remote         Use Norvane Cloud instead of the local runtime
  -h, --help           Print help
)";

// Printed on standard output with exit code 2 when secrets is given without a subcommand.
constexpr const char* kSecretsHelp = R"(Manage project secrets on Norvane Cloud

Usage: norvane secrets <COMMAND>

Commands:
  list    List secret names
  set     Set a secret. The value is read from a prompt or stdin
  delete  Delete a secret
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

// Help of verify, reached through the short flag -h in the table below.
constexpr const char* kVerifyHelp = R"(Check that a local program recovers after a checkpoint

Usage: norvane verify [OPTIONS] <PROGRAM>

Arguments:
  <PROGRAM>  Program name

Options:
      --input <INPUT>      JSON value or a path to a JSON file. Defaults to {}
      --faults <FAULTS>    `sample` (default) checks a spread of checkpoints. `all` checks every checkpoint [default: sample] [possible values: sample, all]
      --effects <EFFECTS>  `live`, or a JSON file of effect results
      --events <EVENTS>    JSON file mapping each event name to a payload, or to an array of payloads
      --out <OUT>          Write the JSON report to this file
  -h, --help               Print help
)";

// Help of a nested subcommand, reached through "executions help inspect".
constexpr const char* kInspectHelp = R"(Show an execution

Usage: norvane executions inspect [OPTIONS] <EXECUTION>

Arguments:
  <EXECUTION>  Execution id

Options:
      --remote  Use Norvane Cloud instead of the local runtime
  -h, --help    Print help
)";

// Builds the parser's error layout: message, blank line, usage, blank line, hint. For example,
// parser_error("x", "norvane <COMMAND>") gives "error: x\n\nUsage: norvane <COMMAND>\n\nFor more
// information, try '--help'.\n".
std::string parser_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// The error expected for any word that may carry a secret value. Its text never contains the word
// itself, so a program that echoes the value fails the comparison.
std::string hidden_word(const std::string& usage) {
  return parser_error(
      "unexpected argument found (not repeated: it may be a secret)\n\n"
      "  tip: pass the secret name only; the value is read from a prompt or stdin",
      usage);
}

// Layout of a failure reported by a command after parsing succeeded; the table pairs it with exit
// code 1.
std::string command_failed(const std::string& reason) {
  return "\n✖ Command failed\n\n  Reason  " + reason + "\n";
}

// Table-driven: each case gives the arguments with the exact standard output, standard error and
// exit code. Parse errors end with 2, command failures with 1, and help and version with 0, except
// bare norvane, which prints help and exits with 2.
TEST_F(ProcessTest, CommandLines) {
  // Shared because every rejected port value, from zero and negatives to hexadecimal, fractions,
  // infinity and a leading space, yields the same reason.
  const std::string bad_port = command_failed("`--port` must be a positive integer.");
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  } cases[] = {
      {{}, kTopHelp, "", 2},
      {{"--help"}, kTopHelp, "", 0},
      {{"help"}, kTopHelp, "", 0},
      {{"-V"}, "norvane 1.0.2\n", "", 0},
      {{"--version"}, "norvane 1.0.2\n", "", 0},
      {{"help", "start"}, kStartHelp, "", 0},
      {{"start", "--help"}, kStartHelp, "", 0},
      {{"verify", "-h"}, kVerifyHelp, "", 0},
      {{"executions", "help", "inspect"}, kInspectHelp, "", 0},
      {{"secrets"}, kSecretsHelp, "", 2},
      {{"start"},
       "",
       parser_error("the following required arguments were not provided:\n  <PROGRAM>",
                    "norvane start [OPTIONS] <PROGRAM>"),
       2},
      {{"secrets", "set"},
       "",
       parser_error("the following required arguments were not provided:\n  <NAME>",
                    "norvane secrets set <NAME>"),
       2},
      // What follows the name of a secret may be its value: never repeated.
      {{"secrets", "set", "API_KEY", "sv_X"}, "", hidden_word("norvane secrets set <NAME>"), 2},
      {{"secrets", "set", "API_KEY", "--value=sv_X"}, "", hidden_word("norvane secrets set <NAME>"),
       2},
      {{"secrets", "set", "-sv_X", "API_KEY"}, "", hidden_word("norvane secrets set <NAME>"), 2},
      {{"secrets", "set", "--help=sv_X"}, "", hidden_word("norvane secrets set <NAME>"), 2},
      {{"secrets", "help", "set", "sv_X"}, "", hidden_word("norvane secrets set <NAME>"), 2},
      {{"secrets", "delete", "API_KEY", "extra"},
       "",
       parser_error("unexpected argument 'extra' found", "norvane secrets delete <NAME>"),
       2},
      {{"start", "a", "--input", "a", "--input", "b"},
       "",
       parser_error("the argument '--input <INPUT>' cannot be used multiple times",
                    "norvane start [OPTIONS] <PROGRAM>"),
       2},
      {{"verify", "greet", "--faults", "ALL"},
       "",
       parser_error("invalid value 'ALL' for '--faults <FAULTS>'\n  [possible values: sample, all]",
                    "norvane verify [OPTIONS] <PROGRAM>"),
       2},
      {{"dev", "--port", "-1"},
       "",
       parser_error("a value is required for '--port <PORT>' but none was supplied\n\n"
                    "  tip: to pass '-1' as a value, use '--port=-1'",
                    "norvane dev [OPTIONS]"),
       2},
      {{"--remote", "programs"},
       "",
       parser_error("unexpected argument '--remote' found", "norvane <COMMAND>"),
       2},
      {{"start", "greet", "--version"},
       "",
       parser_error("unexpected argument '--version' found", "norvane start [OPTIONS] <PROGRAM>"),
       2},
      {{"help", "nosuch"},
       "",
       parser_error("unrecognized subcommand 'nosuch'", "norvane <COMMAND>"),
       2},
      {{"programs", "--remote=yes"},
       "",
       parser_error("unexpected value 'yes' for '--remote' found; no more were expected",
                    "norvane programs [OPTIONS]"),
       2},
      {{"start", "\xff"},
       "",
       parser_error("invalid UTF-8 was detected in one or more arguments", "norvane <COMMAND>"),
       2},
      {{"dev", "--port=0"}, "", bad_port, 1},
      {{"dev", "--port=-1"}, "", bad_port, 1},
      {{"dev", "--port", "65536"}, "", bad_port, 1},
      {{"dev", "--port", "80.5"}, "", bad_port, 1},
      {{"dev", "--port", "inf"}, "", bad_port, 1},
      {{"dev", "--port", "0x50"}, "", bad_port, 1},
      {{"dev", "--port", "abc"}, "", bad_port, 1},
      {{"dev", "--port", " 3477"}, "", bad_port, 1},
      {{"init", "--example", "--no-example"},
       "",
       command_failed("Pass either `--example` or `--no-example`."),
       1},
      // Reached the commands: an input is read before any runtime is asked,
      // and deploy needs a token before anything else.
      {{"start", "greet", "--input", "1.json"},
       "",
       "\n✖ Invalid input\n\n  Reason  Invalid JSON.\n",
       1},
      {{"deploy"},
       "",
       "\n✖ Not authenticated\n\n  Reason  NORVANE_TOKEN is not set.\n\n"
       "  Set NORVANE_TOKEN. Create a token at https://console.norvane.dev.\n",
       1},
  };
  // EXPECT rather than ASSERT, so every case runs even after one fails.
  for (const auto& c : cases) {
    // The rebuilt command line is streamed into each expectation, so a failure names its case.
    std::string line = "norvane";
    for (const auto& arg : c.args) line += " " + arg;
    const auto output = run(c.args);
    EXPECT_EQ(output.standard_output, c.out) << line;
    EXPECT_EQ(output.standard_error, c.err) << line;
    // code() is empty when a signal ended the program, which then fails against any expected
    // integer.
    EXPECT_EQ(output.status.code(), c.code) << line;
  }
}

// The working directory is read before anything else, even before --help.
TEST_F(ProcessTest, MissingWorkingDirectory) {
  const fs::path gone = dir_ / "gone";
  fs::create_directories(gone);
  // The shell enters the directory, removes it, then execs the binary in its place, so the program
  // starts in a working directory that no longer exists. "sh" fills $0, and $1 and $2 are the
  // directory and the binary.
  const std::vector<std::string> args = {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --help",
                                         "sh", gone.string(), norvane_binary().string()};
  // Not started through run: env -C would need the directory to exist, while here it must vanish
  // only after the program's working directory is set to it.
  const auto output = paths::command_output("sh", args, {});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output, "");
  // The expected reason is the C library's text for a missing file, printed even though --help was
  // asked for.
  EXPECT_EQ(output->standard_error, command_failed("No such file or directory"));
  EXPECT_EQ(output->status.code(), 1);
}

}  // namespace
}  // namespace norvane_cli
