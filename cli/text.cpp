#include "cli/text.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

namespace norvane_cli::text {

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
