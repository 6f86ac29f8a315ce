#include "text.hpp"

#include "engine/ir/utf8.hpp"

namespace norvane_local {
namespace {

using nrx_ir::utf8::step;

// Decodes the code point of a well-formed sequence.
char32_t code_point(std::string_view s, std::size_t i, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (length == 1) return b0;
  char32_t cp = b0 & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character at i, or 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto at = step(s, i);
  if (!at.valid) return 0;
  return is_space(code_point(s, i, at.length)) ? at.length : 0;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (std::size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const std::size_t length = space_at(s, start);
  return start + length == end ? length : 0;
}

}  // namespace

bool valid_utf8(std::string_view bytes) { return nrx_ir::utf8::is_valid(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto at = step(bytes, i);
    if (at.valid) {
      out.append(bytes.substr(i, at.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += at.length;
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = space_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = space_at(text, i);
    if (length > 0) {
      i += length;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) i += step(text, i).length;
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = parse_decimal(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace norvane_local
