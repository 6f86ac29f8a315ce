/*
 * Tests validate_cron on a table of accepted and refused schedules, and valid_timezone with node,
 * with option-like names, and with node kept off PATH. Tests that need node are skipped when node
 * --version does not run.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "cli/config.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace norvane_cli::config {
namespace {

namespace paths = norvane_system::paths;

namespace fs = std::filesystem;

constexpr const char* kFive = "Cron trigger \"t\" schedule must have five fields.";
constexpr const char* kInvalid = "Cron trigger \"t\" has an invalid schedule.";

// Accepted cases include tabs, repeated blanks and a no-break space between fields, a leading "+",
// steps larger than the range, and both 0 and 7 for day of week.
TEST(Cron, Schedules) {
  const struct {
    const char* schedule;
    const char* error;  // null: passes
  } cases[] = {
      {"*/15 * * * *", nullptr},
      {"0 9 * * 1-5", nullptr},
      {"0,30 8-18/2 1 1,6,12 0", nullptr},
      {"0 0 * * 7", nullptr},
      {"5-5 * * * *", nullptr},
      {"5/100 * * * *", nullptr},
      {"+5 * * * *", nullptr},
      {"59 23 31 12 7", nullptr},
      {"0\t0  *\u00a0* *", nullptr},
      {"60 * * * *", kInvalid},
      {"* 24 * * *", kInvalid},
      {"* * 0 * *", kInvalid},
      {"* * * 13 *", kInvalid},
      {"* * * * 8", kInvalid},
      {"*/0 * * * *", kInvalid},
      {"/5 * * * *", kInvalid},
      {"1/2/3 * * * *", kInvalid},
      {"1,,2 * * * *", kInvalid},
      {"1, * * * *", kInvalid},
      {"5-1 * * * *", kInvalid},
      {"1-2-3 * * * *", kInvalid},
      {"-1 * * * *", kInvalid},
      {"*/+ * * * *", kInvalid},
      {"*/4294967296 * * * *", kInvalid},
      {"* * * JAN *", kInvalid},
      {"* * * * MON", kInvalid},
      {"* * ? * *", kInvalid},
      {"* * L * *", kInvalid},
      {"* * * *", kFive},
      {"* * * * * *", kFive},
      {"", kFive},
  };
  for (const auto& c : cases) {
    const auto result = validate_cron(c.schedule, "t");
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.schedule;
      continue;
    }
    // Both the field-count error and the invalid-field error carry the title "Command failed",
    // with the message as the first detail.
    ASSERT_FALSE(result.has_value()) << c.schedule;
    EXPECT_EQ(result.error().title(), "Command failed");
    EXPECT_EQ(result.error().details().at(0).value, c.error) << c.schedule;
  }
}

// Lets the node-backed test skip instead of failing where node is absent.
bool node_available() {
  const std::vector<std::string> args = {"--version"};
  const auto output = paths::command_output("node", args, {});
  return output && output->status.success();
}

class TimeZone : public ::testing::Test {
 protected:
  // valid_timezone starts node, so SIGPIPE is ignored here for the same reason as in ConfigTest.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(TimeZone, JudgedByNode) {
  if (!node_available()) GTEST_SKIP() << "node is not installed";
  EXPECT_TRUE(valid_timezone("UTC"));
  EXPECT_TRUE(valid_timezone("Europe/Paris"));
  EXPECT_TRUE(valid_timezone("America/New_York"));
  EXPECT_FALSE(valid_timezone("Mars/Olympus_Mons"));
  // Names are neither trimmed nor case-folded before node sees them.
  EXPECT_FALSE(valid_timezone("europe/paris "));
}

// A zone that node would read as one of its own options never reaches it.
TEST_F(TimeZone, OptionLikeZonesAreRefused) {
  // x.js would create the marker if node ever loaded it through --require, so the final check
  // shows node never ran the file.
  const fs::path dir = fs::temp_directory_path() / ("norvane-tz-test-" + paths::random_token());
  fs::create_directories(dir);
  const fs::path marker = dir / "ran";
  std::ofstream(dir / "x.js") << "require('fs').writeFileSync('" << marker.string() << "', '')\n";
  EXPECT_FALSE(valid_timezone("--require=" + (dir / "x.js").string()));
  EXPECT_FALSE(valid_timezone("--version"));
  EXPECT_FALSE(valid_timezone("-v"));
  // A length of 14 keeps the embedded NUL and the trailing "x" inside the string.
  EXPECT_FALSE(valid_timezone(std::string("Europe/Paris\0x", 14)));
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

// Without node every zone but "UTC" is invalid.
TEST_F(TimeZone, WithoutNode) {
  // PATH is saved and restored so that later tests can still find node.
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent-norvane-path", 1);
  EXPECT_TRUE(valid_timezone("UTC"));
  EXPECT_FALSE(valid_timezone("Europe/Paris"));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace norvane_cli::config
