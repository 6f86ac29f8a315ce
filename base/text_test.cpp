/*
 * Tests the white-space functions against the full Unicode White_Space set and its near misses. It
 * also runs table rows of trimming and splitting that include ill-formed bytes, and checks the
 * line splitter on newline cases.
 */
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nrx_base::text {
namespace {

// Builds each code point's UTF-8 form through utf8::append, so the functions are tested on encoded
// text rather than on code points.
std::string encode(char32_t c) {
  std::string out;
  utf8::append(out, c);
  return out;
}

// Every code point with the White_Space property, and its near misses.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};
constexpr char32_t kNotWhiteSpace[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                                       0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF};

TEST(WhiteSpace, IsExactlyTheUnicodeSet) {
  std::size_t count = 0;
  // Counting every code point up to U+10FFFF, surrogates included, shows that is_white_space
  // accepts no more than the 25 listed. The loop below shows that it accepts each of them.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, std::size(kWhiteSpace));
  for (const char32_t c : kWhiteSpace) {
    const std::string space = encode(c);
    // Putting the character on both sides of the 'a' checks that trim removes it from the front as
    // well as the back.
    EXPECT_EQ(trim(space + "a" + space), "a") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trim_end("a" + space), "a") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(split_whitespace("a" + space + "b"), (std::vector<std::string_view>{"a", "b"}))
        << std::hex << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : kNotWhiteSpace) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // With a non-space on both sides, trim must return the text untouched and split_whitespace
    // must find a single word.
    const std::string text = encode(c) + "a" + encode(c);
    EXPECT_EQ(trim(text), text) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(split_whitespace(text).size(), 1u) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, TrimsAndSplitsRuns) {
  struct Row {
    std::string text;
    std::string trimmed;
    std::string trimmed_end;
    std::vector<std::string_view> words;
  };
  // In "\xC2 \x80", the space cuts the lead byte's sequence short, so step spans that byte alone.
  // The space still splits the text, leaving "\xC2" and "\x80" as separate words.
  const std::vector<Row> rows = {
      {"", "", "", {}},
      {" \t\r\n", "", "", {}},
      {"  a  b\xE3\x80\x80 ", "a  b", "  a  b", {"a", "b"}},
      {"\xC2\xA0x\xE2\x80\xA8y\xC2\x85", "x\xE2\x80\xA8y", "\xC2\xA0x\xE2\x80\xA8y", {"x", "y"}},
      // Ill-formed bytes are never white space and stay where they are.
      {" \xA0 ", "\xA0", " \xA0", {"\xA0"}},
      {"\xC2 \x80", "\xC2 \x80", "\xC2 \x80", {"\xC2", "\x80"}},
      {"a\xE2\x80", "a\xE2\x80", "a\xE2\x80", {"a\xE2\x80"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim(row.text), row.trimmed) << testing::PrintToString(row.text);
    EXPECT_EQ(trim_end(row.text), row.trimmed_end) << testing::PrintToString(row.text);
    EXPECT_EQ(split_whitespace(row.text), row.words) << testing::PrintToString(row.text);
  }
}

// The '\r' of a CRLF ending stays on its line, because only '\n' splits.
TEST(Text, SplitLines) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r\nb\n\n", {"a\r", "b", ""}},
  };
  for (const auto& row : rows) EXPECT_EQ(split_lines(row.text), row.lines) << testing::PrintToString(row.text);
}

}  // namespace
}  // namespace nrx_base::text
