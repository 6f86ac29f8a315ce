/*
 * Counts the UTF-8 code points of a text and pads it with spaces up to a width in code points.
 */
#include "cli/text.hpp"

#include <cstdint>

namespace norvane_cli::text {

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (const char c : s) {
    // Continuation bytes (10xxxxxx) are skipped, so "é" (C3 A9) counts once.
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

void append_padded(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  const std::size_t chars = char_count(s);
  // "é" with width 3 has 1 character and gets 2 spaces.
  if (chars < width) out.append(width - chars, ' ');
}

}  // namespace norvane_cli::text
