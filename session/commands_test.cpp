/*
 * Table tests for read_json and record_fields: each case pairs an input with the exact text
 * expected, which is either the dumped JSON that was read or the rendered error. ReadJsonTest
 * switches into a temporary directory and writes its fixture files there, so relative names
 * resolve against them, and it switches back afterwards. The read_json cases show literal JSON
 * text taken as is, other text read as a file, and `object_default` choosing `{}` or `null` when
 * nothing is given. The record cases show how missing, empty or non-string members of an execution
 * object turn into blank values or absent lines.
 */
#include "session/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "session/testing.hpp"

namespace norvane_session::commands {
namespace {

using nlohmann::json;
namespace output = norvane_cli::output;

// Renders the form error_text gives an error with one "Reason" detail: a blank line, the cross and
// title, another blank line, then the indented label and reason, ending in a newline.
std::string reason_error(const std::string& title, const std::string& reason) {
  return "\n✖ " + title + "\n\n  Reason  " + reason + "\n";
}

// Runs in a directory of its own, since file paths are relative to it.
class ReadJsonTest : public ::testing::Test {
 protected:
  // Remembers the working directory first so that TearDown can restore it after the switch into
  // the fixture directory.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::ofstream("input.json") << " {\"from\": \"file\"}\n";
    // A file whose name looks like an option, so the cases can check that such text is still read
    // as a file name.
    std::ofstream("-x") << "[1]";
    // Truncated JSON: the file reads without error and only parsing fails, which gives a different
    // message from a missing file.
    std::ofstream("bad.json") << "{\"a\":";
  }
  // Restores the directory before dir_ is destroyed, so later tests do not keep running inside
  // this test's directory.
  void TearDown() override { std::filesystem::current_path(previous_); }

  testing::TempProject dir_;
  std::filesystem::path previous_;
};

TEST_F(ReadJsonTest, LiteralsAndFiles) {
  const struct {
    std::optional<std::string> text;
    bool object_default;
    std::string title;
    std::string expected;  // the JSON read, or the rendered error
  } cases[] = {
      {std::nullopt, true, "Invalid payload", "{}"},
      {std::nullopt, false, "Invalid input", "null"},
      {"  {\"b\":1,\"a\":2}\n", false, "Invalid input", R"({"a":2,"b":1})"},
      {"-1", false, "Invalid input", "-1"},
      {" true ", false, "Invalid input", "true"},
      {"\"text\"", false, "Invalid input", "\"text\""},
      {"0.5", false, "Invalid input", "0.5"},
      {"input.json", false, "Invalid input", R"({"from":"file"})"},
      {"./input.json", false, "Invalid input", R"({"from":"file"})"},
      {"-x", false, "Invalid input", "[1]"},
      {"1.json", false, "Invalid input", reason_error("Invalid input", "Invalid JSON.")},
      {"[1", true, "Invalid payload", reason_error("Invalid payload", "Invalid JSON.")},
      {"truex", false, "Invalid input",
       reason_error("Invalid input",
                    "Could not read input file \"truex\": No such file or directory")},
      {"missing.json", true, "Invalid payload",
       reason_error("Invalid payload",
                    "Could not read payload file \"missing.json\": No such file or directory")},
      {"-", false, "Invalid event",
       reason_error("Invalid event", "Could not read input file \"-\": No such file or directory")},
      {".", false, "Invalid input",
       reason_error("Invalid input", "Could not read input file \".\": Is a directory")},
      {"bad.json", false, "Invalid input",
       reason_error("Invalid input", "\"bad.json\" is not valid JSON.")},
  };
  // One loop over the table; a failing case names its input text, or "(none)" when no text was
  // given.
  for (const auto& c : cases) {
    const auto read = read_json(c.text, c.object_default, c.title);
    // Dumping the result sorts object keys and drops whitespace, so `{"b":1,"a":2}` is expected
    // back as `{"a":2,"b":1}`.
    const std::string got = read ? read->dump() : output::error_text(read.error());
    EXPECT_EQ(got, c.expected) << c.text.value_or("(none)");
  }
}

// An empty programName falls back to programId. Wait, Result and Error lines appear only for some
// values; for example, a null result, a wait of type "signal" with no event, and a numeric error
// message add no line.
TEST(RecordFields, Lines) {
  const struct {
    json execution;
    std::string record;
  } cases[] = {
      {{{"id", "e1"},
        {"programName", "greet"},
        {"status", "running"},
        {"createdAt", "t1"},
        {"updatedAt", "t2"}},
       "\n  ID       e1\n  Program  greet\n  Status   running\n  Created  t1\n  Updated  t2\n"},
      {{{"id", "e2"},
        {"programName", ""},
        {"programId", "p"},
        {"status", "failed"},
        {"wait", {{"type", "event"}, {"event", "go"}}},
        {"result", "done"},
        {"error", {{"message", "boom"}}}},
       "\n  ID       e2\n  Program  p\n  Status   failed\n  Wait     event:go\n"
       "  Result   \"done\"\n  Error    boom\n  Created  \n  Updated  \n"},
      {{{"id", 7},
        {"programId", 3},
        {"result", nullptr},
        {"wait", {{"type", "signal"}}},
        {"error", {{"message", 1}}},
        {"createdAt", "t"}},
       "\n  ID       \n  Program  \n  Status   \n  Created  t\n  Updated  \n"},
      {{{"id", "e3"}, {"result", {{"b", {1, 2}}, {"a", nullptr}}}},
       "\n  ID       e3\n  Program  \n  Status   \n  Result   {\"a\":null,\"b\":[1,2]}\n"
       "  Created  \n  Updated  \n"},
      {json(), "\n  ID       \n  Program  \n  Status   \n  Created  \n  Updated  \n"},
  };
  // A default json (null) still gives the five fixed lines, each with an empty value.
  for (const auto& c : cases) {
    EXPECT_EQ(output::execution_record(record_fields(c.execution)), c.record) << c.execution;
  }
}

}  // namespace
}  // namespace norvane_session::commands
