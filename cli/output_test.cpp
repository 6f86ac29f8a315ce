/*
 * Checks the output formatters against exact expected text. The cases cover the error block,
 * column alignment, the program and execution tables, labelled records, wait summaries and JSON
 * escaping. Each case names itself in the failure message, so one failing row does not hide the
 * others. Rows with non-ASCII text show padding where byte width and character count differ.
 */
#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace norvane_cli::output {
namespace {

// One error layout case: a name to report, the error built with the chained setters, and the exact
// rendered text.
struct ErrorCase {
  const char* name;
  CliError error;
  std::string expected;
};

// CliError::plain gives the title "Command failed" with its text as the Reason detail. A repeated
// message or hint keeps the last one, while repeated details all stay in order.
TEST(RenderError, MatchesLayout) {
  const std::vector<ErrorCase> cases = {
      {"plain", CliError::plain("x"), "\n✖ Command failed\n\n  Reason  x\n"},
      {"title only", CliError("Boom"), "\n✖ Boom\n"},
      {"labels aligned", CliError("T").detail("Step", "one").detail("Reason", "two"),
       "\n✖ T\n\n  Step    one\n  Reason  two\n"},
      {"detail and hint",
       CliError("Not authenticated").detail("Reason", "NORVANE_TOKEN is not set.").hint("Set it."),
       "\n✖ Not authenticated\n\n  Reason  NORVANE_TOKEN is not set.\n\n  Set it.\n"},
      {"hint without details", CliError("T").hint("h"), "\n✖ T\n\n\n  h\n"},
      {"message then details", CliError("T").message("para\nline two").detail("A", "v"),
       "\n✖ T\n\npara\nline two\n\n  A  v\n"},
      {"last message and hint win, duplicate labels kept",
       CliError("T").message("a").message("b").hint("c").hint("d").detail("K", "1").detail("K",
                                                                                           "2"),
       "\n✖ T\n\nb\n\n  K  1\n  K  2\n\n  d\n"},
      // Width counts bytes, fill counts characters: "Étape" is 6 bytes, 5 characters.
      {"non-ASCII label", CliError("T").detail("Étape", "1").detail("ID", "2"),
       "\n✖ T\n\n  Étape   1\n  ID      2\n"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_text(c.error), c.expected) << c.name;
}

// display() gives the title alone, without the hint or details.
TEST(RenderError, TextFormIsTitle) {
  EXPECT_EQ(CliError::plain("x").display(), "Command failed");
  EXPECT_EQ(CliError("Not authenticated").hint("h").display(), "Not authenticated");
}

// Cases cover a body cell wider than its header, an empty last cell, a non-ASCII cell and a
// header-only table.
TEST(Rows, AlignsColumns) {
  const struct {
    const char* name;
    Table table;
    std::string expected;
  } cases[] = {
      {"header widened by a long cell",
       {{"Execution", "Status"}, {"exec_local_123456", "waiting"}, {"e", "done"}},
       "\nExecution          Status\nexec_local_123456  waiting\ne                  done\n"},
      {"empty last cell leaves no trailing space",
       {{"A", "B", "C"}, {"x", "y", ""}},
       "\nA  B  C\nx  y\n"},
      // "Zoë" is 4 bytes but 3 characters, so it gets one space more than "Name".
      {"non-ASCII cell", {{"Name", "X"}, {"Zoë", "1"}}, "\nName  X\nZoë   1\n"},
      {"header only", {{"A"}}, "\nA\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.table), c.expected) << c.name;
}

// Both tables take their header from the formatter. An empty list prints a short notice instead of
// a header, with the hint chosen by the remote flag.
TEST(Tables, ProgramsAndExecutions) {
  EXPECT_EQ(programs_table({{"greet", "typescript"}, {"billing-sync", "python"}}, false),
            "\nProgram       Language\ngreet         typescript\nbilling-sync  python\n");
  EXPECT_EQ(programs_table({}, false),
            "\nNo programs.\n\nStart the local runtime with `norvane dev`, then try again.\n");
  EXPECT_EQ(programs_table({}, true),
            "\nNo programs.\n\nDeploy this project with `norvane deploy`.\n");
  // An execution with no wait leaves its last column empty, and the trimmed line has no trailing
  // spaces.
  EXPECT_EQ(executions_table({{"exec_1", "greet", "waiting", "event:approve"},
                              {"exec_2", "greet", "completed", ""}}),
            "\nExecution  Program  Status     Waiting\n"
            "exec_1     greet    waiting    event:approve\n"
            "exec_2     greet    completed\n");
  EXPECT_EQ(executions_table({}), "\nNo executions.\n");
}

TEST(Tables, ExecutionRecord) {
  // A record is the labelled-line layout of the error block, after one blank line and without a
  // title.
  EXPECT_EQ(execution_record({{"ID", "exec_1"}, {"Program", "greet"}}),
            "\n  ID       exec_1\n  Program  greet\n");
  // "État" has more bytes than characters, so its value gets one space less padding than the byte
  // width suggests.
  EXPECT_EQ(execution_record({{"État", "ok"}, {"ID", "1"}}), "\n  État   ok\n  ID     1\n");
}

// Cases cover each wait kind, a missing or non-string value, a type in another case, a non-string
// type and a non-object wait.
TEST(Tables, FormatWait) {
  const struct {
    const char* wait;
    std::string expected;
  } cases[] = {
      {R"({"type":"event","event":"approve"})", "event:approve"},
      {R"({"type":"timer","wakeAt":"2024-01-01T00:00:00.000Z"})", "timer:2024-01-01T00:00:00.000Z"},
      {R"({"type":"child","executionId":"child:x"})", "child:child:x"},
      {R"({"type":"timer"})", "timer:"},
      {R"({"type":"event","event":5})", "event:"},
      {R"({"type":"Event","event":"x"})", ""},
      {R"({"type":7})", ""},
      {R"("event")", ""},
  };
  for (const auto& c : cases) {
    const auto wait = nlohmann::json::parse(c.wait);
    EXPECT_EQ(format_wait(&wait), c.expected) << c.wait;
  }
  // A null pointer, as when an execution has no wait member, gives empty text.
  EXPECT_EQ(format_wait(nullptr), "");
}

// What a terminal would act on never reaches it raw; other characters,
// U+00A0 and U+0100 beside the C1 range among them, pass unchanged.
TEST(Tables, JsonTextEscapesEveryControlCharacter) {
  // Each case pairs a JSON value with its exact compact text. Escapes appear in object keys and
  // nested arrays too.
  const struct {
    nlohmann::json value;
    std::string expected;
  } cases[] = {
      {"\x1b[1m\x7f", R"("\u001b[1m\u007f")"},
      {"a\u0080b\u0085\u009f", R"("a\u0080b\u0085\u009f")"},
      {"\u00a0\u0100é✓", "\"\u00a0\u0100é✓\""},
      {{{"k\u009b", {1, "\u0090"}}}, R"({"k\u009b":[1,"\u0090"]})"},
  };
  // The expected text is streamed on failure, since the input may hold raw control characters.
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.expected) << c.expected;
}

}  // namespace
}  // namespace norvane_cli::output
