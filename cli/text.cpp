#include "cli/text.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

namespace norvane_cli::text {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes the code point starting at `pos`; none for a malformed sequence.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t pos = end - 1;
  while (pos > 0 && (static_cast<std::uint8_t>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// Length of the white-space code point at `pos`, or 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  const auto decoded = decode_at(s, pos);
  return decoded && is_space(decoded->code) ? decoded->length : 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = decode_at(bytes, pos);
    if (!decoded) return false;
    pos += decoded->length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = decode_at(bytes, pos);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    out.append(bytes.substr(pos, decoded->length));
    pos += decoded->length;
  }
  return out;
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = previous_start(s, end);
    if (space_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t length = space_at(s, begin);
    if (length == 0) break;
    begin += length;
  }
  return trim_end(s.substr(begin));
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t piece_start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t space = space_at(s, pos);
    if (space > 0) {
      if (piece_start != std::string_view::npos)
        pieces.push_back(s.substr(piece_start, pos - piece_start));
      piece_start = std::string_view::npos;
      pos += space;
      continue;
    }
    if (piece_start == std::string_view::npos) piece_start = pos;
    const auto decoded = decode_at(s, pos);
    pos += decoded ? decoded->length : 1;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
  return pieces;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (const char c : s) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

void append_padded(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  const std::size_t chars = char_count(s);
  if (chars < width) out.append(width - chars, ' ');
}

}  // namespace norvane_cli::text
