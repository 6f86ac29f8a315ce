/*
 * Tests the UTF-8 routines by table. is_valid is checked on boundary code points of each length
 * and on overlong, surrogate, out-of-range, stray, truncated and interrupted sequences. step's
 * length and validity are checked at offset 0, code_point and append are checked as inverses on
 * one example of each length, and the tests count lossy's replacements.
 */
#include "base/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nrx_base::utf8 {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  // The valid rows sit at the ends of the one- to four-byte ranges and around the surrogate gap,
  // and the invalid rows step just past those ends, so a bound that is off by one shows up.
  const std::vector<Row> rows = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\x7F", true},
      {"\xC2\x80", true},                  // U+0080
      {"\xDF\xBF", true},                  // U+07FF
      {"\xE0\xA0\x80", true},              // U+0800
      {"\xED\x9F\xBF", true},              // U+D7FF
      {"\xEE\x80\x80", true},              // U+E000
      {"\xEF\xBF\xBF", true},              // U+FFFF
      {"\xF0\x90\x80\x80", true},          // U+10000
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"\x80", false},                     // stray continuation
      {"a\xBF", false},
      {"\xC0\x80", false},                 // overlong U+0000
      {"\xC1\xBF", false},                 // overlong U+007F
      {"\xE0\x9F\xBF", false},             // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},         // overlong U+FFFF
      {"\xED\xA0\x80", false},             // surrogate U+D800
      {"\xED\xBF\xBF", false},             // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},         // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},                     // truncated
      {"\xE4\xB8", false},
      {"\xF0\x9F\x98", false},
      {"\xC3" "a", false},                 // continuation missing
      {"\xE4\xB8" "a", false},
      {"\xF0\x9F\x98" "a", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid(row.bytes), row.valid) << testing::PrintToString(row.bytes);
  }
}

TEST(Utf8, StepSpansASequenceOrItsMaximalIllFormedPrefix) {
  struct Row {
    std::string bytes;
    std::size_t length;
    bool valid;
  };
  // When the second byte is outside its narrowed range, the prefix is the lead byte alone, with
  // length 1. When later continuation bytes are missing, it is the bytes accepted so far.
  const std::vector<Row> rows = {
      {"a", 1, true},
      {"\xC3\xA9", 2, true},
      {"\xF0\x9F\x98\x80", 4, true},
      {"\x80", 1, false},              // stray continuation
      {"\xC0\x80", 1, false},          // no sequence starts with C0
      {"\xE0\x9F\xBF", 1, false},      // overlong: the second byte is out of range
      {"\xED\xA0\x80", 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 1, false},  // above U+10FFFF
      {"\xC3", 1, false},              // truncated
      {"\xE4\xB8", 2, false},
      {"\xF0\x9F\x98", 3, false},
      {"\xE4\xB8" "a", 2, false},      // continuation missing
      {"\xF0\x9F" "a", 2, false},
  };
  for (const auto& row : rows) {
    const Step at = step(row.bytes, 0);
    EXPECT_EQ(at.length, row.length) << testing::PrintToString(row.bytes);
    EXPECT_EQ(at.valid, row.valid) << testing::PrintToString(row.bytes);
  }
}

TEST(Utf8, CodePointAndItsBytesOfEachLength) {
  const std::vector<std::pair<std::string, char32_t>> rows = {
      {"a", U'a'}, {"\xC3\xA9", 0xE9}, {"\xE3\x80\x80", 0x3000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF}};
  for (const auto& [bytes, expected] : rows) {
    // Passing the whole string's size as the length decodes it as one sequence.
    EXPECT_EQ(code_point(bytes, 0, bytes.size()), expected);
    std::string appended;
    append(appended, expected);
    EXPECT_EQ(appended, bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPrefix) {
  // C0 80 gives two replacements, because C0 starts no sequence and 80 is then a stray. ED A0 80
  // fails at its second byte, leaving A0 and 80 as strays, so three in all. By contrast, the
  // truncated E4 B8 is one prefix and gets one replacement.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8" "a", "\xEF\xBF\xBD" "a"},          // one replacement for the prefix
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},             // truncated at the end
  };
  for (const auto& [bytes, expected] : rows) {
    EXPECT_EQ(lossy(bytes), expected) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace nrx_base::utf8
