#include "cli/json_access.hpp"

#include <gtest/gtest.h>

namespace norvane_cli::json_access {
namespace {

// Artifacts hold control characters raw inside strings; the reader takes
// them there, and only there.
TEST(ParseArtifact, ControlCharactersInsideStrings) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    nlohmann::json expected;  // null: not JSON
  } rows[] = {
      {"{\"v\":\"a\0b\x1b\x01\"}"s, {{"v", "a\0b\x1b\x01"s}}},
      {"[\"\\\"\x02\",\"\\\\\",\"\x1f\"]"s, {"\"\x02", "\\", "\x1f"}},
      {"{\"k\x7f\":\"\xc2\x85\"}"s, {{"k\x7f", "\xc2\x85"}}},
      {"[1,\x01 2]"s, nullptr},
      {"[\"a\\\x01\"]"s, nullptr},
      {"{\"open\":\"\0"s, nullptr},
  };
  for (const auto& row : rows) {
    const nlohmann::json got = parse_artifact(row.text);
    if (row.expected.is_null()) {
      EXPECT_TRUE(got.is_discarded()) << row.text;
    } else {
      EXPECT_EQ(got, row.expected) << row.text;
    }
  }
}

}  // namespace
}  // namespace norvane_cli::json_access
