/*
 * Trims and splits text on Unicode white space, walking it one UTF-8 sequence at a time through
 * utf8::step, so a byte of an ill-formed sequence is never taken for white space. space_at
 * measures a white-space character forwards and space_before measures one backwards. trim strips
 * the front itself and hands the rest to trim_end.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/utf8.hpp"

namespace nrx_base::text {
namespace {

// Length of the white-space character at `i`, or 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const utf8::Step at = utf8::step(s, i);
  return at.valid && is_white_space(utf8::code_point(s, i, at.length)) ? at.length : 0;
}

// Length of the white-space character that ends at `end`, or 0. A character
// is at most four bytes, so the search for its start stops there.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (std::size_t k = 0; k < 4 && start > 0; ++k) {
    // Steps back over continuation bytes (10xxxxxx) until it reaches something that could be a
    // lead byte.
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  const std::size_t length = space_at(s, start);
  // The sequence found must end exactly at `end`. In "a\xC2\x85" with end 3, start is 1 and the
  // length is 2, so 2 is returned. In " \xA0" with end 2, start reaches the space at 0, whose
  // length 1 ends at 1, so the stray byte is kept.
  return start + length == end ? length : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t length = space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = space_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  return trim_end(text.substr(begin));
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t length = space_at(text, i); length > 0) {
      i += length;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) i += utf8::step(text, i).length;
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // find returns npos when no '\n' is left, and min clamps that to the size, so the last line
    // runs to the end.
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // Removing end + 1 bytes drops the '\n' too. The clamp makes a text with no newline simply
    // empty out, so a final '\n' leaves nothing and starts no empty line.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace nrx_base::text
