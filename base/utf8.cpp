/*
 * Decodes and encodes UTF-8. step classifies the sequence at one offset. is_valid walks a text by
 * its steps and stops at the first ill-formed one, while lossy walks it and replaces each
 * ill-formed one with U+FFFD. code_point decodes a sequence that step has accepted, and append
 * encodes a code point.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace nrx_base::utf8 {
namespace {

bool in(std::uint8_t byte, std::uint8_t low, std::uint8_t high) { return byte >= low && byte <= high; }

}  // namespace

// The second byte's range is what excludes overlongs, surrogates and code
// points above U+10FFFF.
Step step(std::string_view bytes, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::uint8_t lead = at(i);
  if (lead < 0x80) return {1, true};
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;
  // Two-byte forms starting with C0 or C1 would be overlong, and no lead above F4 is allowed, so
  // those fall to the ill-formed branch.
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    length = 3;
    // E0 9F BF would be U+07FF in three bytes, so E0 needs A0 or above. ED A0 80 would be U+D800,
    // so ED stops at 9F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    length = 4;
    // In the same way, F0 8F BF BF would be U+FFFF, and F4 90 80 80 would be U+110000.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // On failure, the length is k, the bytes accepted so far: E4 B8 followed by 'a' fails at k =
    // 2, as does E4 B8 at the end of the text.
    if (i + k >= bytes.size() || !in(at(i + k), low, high)) return {k, false};
    // Only the second byte has a narrowed range, and later bytes take any continuation.
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step next = step(bytes, i);
    if (!next.valid) return false;
    i += next.length;
  }
  return true;
}

char32_t code_point(std::string_view bytes, std::size_t i, std::size_t length) {
  const auto lead = static_cast<std::uint8_t>(bytes[i]);
  if (length == 1) return lead;
  // The lead byte keeps 7 - length bits of the code point, each continuation 6.
  char32_t cp = lead & (0xFF >> (length + 1));
  // For C3 A9, length 2 masks C3 with 0x1F to give 3, then (3 << 6) | 0x29 gives 0xE9.
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
  return cp;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Each branch puts the high bits in the lead byte under its length marker and six bits in each
    // continuation byte.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step at = step(bytes, i);
    // An ill-formed prefix of any length becomes one replacement. Its length is at least one, so
    // the walk always advances.
    out.append(at.valid ? bytes.substr(i, at.length) : kReplacement);
    i += at.length;
  }
  return out;
}

}  // namespace nrx_base::utf8
