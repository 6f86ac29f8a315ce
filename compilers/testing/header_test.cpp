// The header of a compiler test file: what it says is read, and a header a
// reader could take for something else is refused at its line.
#include "compilers/testing/header.hpp"

#include <gtest/gtest.h>

namespace nrx_compiler_testing {
namespace {

using nlohmann::json;

// Ten header lines come before a blank line, mixing description, three runs and every setup
// directive. The program's own comment after the blank line belongs to the source.
TEST(TestFileHeader, ReadsRunsSetupAndTheSourceAfterIt) {
  const std::string text =
      "# Two runs checked, one compared with the language.\n"
      "# args: [1, {\"a\": [2]}]\n"
      "# expect: [1, 2]\n"
      "# args: [0]\n"
      "# error: division by zero\n"
      "# args: []\n"
      "# effects: {\"charge\": \"ok\"}\n"
      "# event: {\"paid\": 5}\n"
      "# invokes: {\"child\": \"runs/child.py\"}\n"
      "# file: src/other.py\n"
      "\n"
      "# the program's own comment\n\nx = 1\n";
  const auto file = read_test_file("runs/p.py", text, "#");
  ASSERT_TRUE(file.has_value()) << file.error().line << ": " << file.error().message;
  EXPECT_EQ(file->source, "# the program's own comment\n\nx = 1\n");
  EXPECT_EQ(file->offset, 11);
  const Header& header = file->header;
  // Each `args:` starts a run. The first expects a value, the second an error fragment, and the
  // third has no expectation, so it is compared with the language itself.
  ASSERT_EQ(header.runs.size(), 3u);
  EXPECT_EQ(header.runs[0].args, json::parse(R"([1, {"a": [2]}])"));
  EXPECT_EQ(header.runs[0].expected->value, json::parse("[1, 2]"));
  // An expectation keeps the file line of its directive, here the third.
  EXPECT_EQ(header.runs[0].expected->line, 3);
  EXPECT_EQ(header.runs[1].expected->kind, Expected::Kind::error);
  EXPECT_EQ(header.runs[1].expected->error, "division by zero");
  EXPECT_FALSE(header.runs[1].expected->whole);
  EXPECT_FALSE(header.runs[2].expected.has_value());
  EXPECT_EQ(header.effects, json::parse(R"({"charge": "ok"})"));
  EXPECT_EQ(header.events.kind, Events::Kind::supplied);
  EXPECT_EQ(header.events.name, "paid");
  EXPECT_EQ(header.invokes.at("child"), "runs/child.py");
  EXPECT_EQ(header.file, "src/other.py");
}

TEST(TestFileHeader, ReadsRefusalsAndFlags) {
  // Only the first two colons split a place, so the second refusal's text keeps its own colon.
  const auto refused = read_test_file("r.rs", "// refused: 4:12: not here\n// refused: 5:1: nor: here\n\nfn\n", "//");
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  ASSERT_EQ(refused->header.refused.size(), 2u);
  EXPECT_EQ(refused->header.refused[1].line, 5);
  EXPECT_EQ(refused->header.refused[1].column, 1);
  EXPECT_EQ(refused->header.refused[1].text, "nor: here");
  // A refused program gets no default run.
  EXPECT_TRUE(refused->header.runs.empty());

  // A quoted text is a JSON string: its escapes are decoded, and it must match the whole refusal.
  const auto whole = read_test_file("w.ts", "// refused: 2:1: \"all \\\"of\\\" it\"\n\nx\n", "//");
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->header.refused.at(0).text, "all \"of\" it");
  EXPECT_TRUE(whole->header.refused.at(0).whole);
  EXPECT_FALSE(refused->header.refused[1].whole);

  const auto compiles = read_test_file("c.py", "# compiles\n\nx = 1\n", "#");
  ASSERT_TRUE(compiles.has_value());
  EXPECT_TRUE(compiles->header.compiles && compiles->header.runs.empty());

  // A header of description alone gives one run with no arguments.
  const auto plain = read_test_file("p.py", "# Compared with the language itself.\n\nx = 1\n", "#");
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->header.runs.size(), 1u);
  EXPECT_EQ(plain->header.runs[0].args, json::array());

  // `suspends` before any `args:` creates the run it belongs to.
  const auto waits = read_test_file("w.py", "# event: none\n# suspends\n\nx = 1\n", "#");
  ASSERT_TRUE(waits.has_value());
  EXPECT_EQ(waits->header.events.kind, Events::Kind::none);
  EXPECT_EQ(waits->header.runs.at(0).expected->kind, Expected::Kind::suspended);
}

TEST(TestFileHeader, RefusesAHeaderItCannotRead) {
  // Each row gives a text, the line its fault is reported at, and the start of the message. The
  // first four rows cover a missing header: code first, a blank first line, code before the blank
  // line, and no blank line at all.
  const struct {
    std::string text;
    int line;
    std::string message;
  } rows[] = {
      {"x = 1\n", 1, "a test file starts with its header"},
      {"\n# expect: 1\n", 1, "a test file starts with its header"},
      {"# expect: 1\nx = 1\n", 2, "a test file starts with its header"},
      {"# expect: 1\n", 1, "a test file starts with its header"},
      {"# expcet: 1\n\n", 1, "unknown directive `expcet`"},
      {"# args: {\"a\": 1}\n\n", 1, "`args:` takes the entry's arguments as a JSON array"},
      {"# expect: [1,\n\n", 1, "`expect:` takes the run's result as a JSON value"},
      {"# expect: 1\n# expect: 2\n\n", 2, "this run already has its expectation"},
      {"# refused: 4: text\n\n", 1, "`refused:` takes `<line>:<column>: <text>`"},
      {"# args: []\n# refused: 4:1: text\n\n", 2, "a refused program is not run"},
      {"# compiles: yes\n\n", 1, "a flag takes no value"},
      {"# event: {\"a\": 1, \"b\": 2}\n\n", 1, "`event:` takes `none` or a JSON object"},
      {"# error: \"stop\n\n", 1, "a text in double quotes is a JSON string"},
  };
  // Messages are matched by prefix, so each row holds only the start of its message.
  for (const auto& row : rows) {
    const auto file = read_test_file("t.py", row.text, "#");
    ASSERT_FALSE(file.has_value()) << row.text;
    EXPECT_EQ(file.error().line, row.line) << row.text;
    EXPECT_TRUE(file.error().message.starts_with(row.message)) << row.text << ": " << file.error().message;
  }
}

TEST(TestFileHeader, ReadsAndMovesTheCompilersPlaces) {
  // The unplaced lines after the second refusal continue its text, including the last line, which
  // has no newline.
  const auto refusals = read_refusals("src/p.py:5:12: one\nsrc/p.py:7:1: two\n  continued\nand 1 more", "src/p.py");
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].line, 5);
  EXPECT_EQ(refusals[0].column, 12);
  EXPECT_EQ(refusals[0].text, "one");
  EXPECT_EQ(refusals[1].text, "two\n  continued\nand 1 more");
  // A message without any place still gives one refusal, at 0:0.
  EXPECT_EQ(read_refusals("the back end failed", "src/p.py").at(0).text, "the back end failed");

  // Only the line number is moved, and only after this file's name followed by digits and a colon.
  // "src/p.py:x:" and the other file's place stay as they are.
  EXPECT_EQ(shift_places("src/p.py:5:12: a\nboom at src/p.py:9:3, not src/p.py:x: or src/q.py:1:1", "src/p.py", 4),
            "src/p.py:9:12: a\nboom at src/p.py:13:3, not src/p.py:x: or src/q.py:1:1");
}

}  // namespace
}  // namespace nrx_compiler_testing
