#include "cli/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

namespace norvane_cli::text {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::expected<std::string, std::error_code> read_to_end(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto bytes = read_to_end(fd);
  ::close(fd);
  return bytes;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  auto written = write_all(fd, contents);
  // The descriptor is gone after close, whatever it reported; a failed write
  // is the error worth telling.
  if (::close(fd) != 0 && written) return std::unexpected(last_error());
  return written;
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
