/*
 * Gives UniqueFd its move and close, and loops that read a descriptor to its end, write all of a
 * buffer, or read one line before a deadline; each loop retries a call that a signal interrupted.
 */
#include "system/fd.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace norvane_system::paths {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // Without the self-move check, reset would close the descriptor and the exchange would then
    // leave it at -1.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // The descriptor is set to -1 even when close fails, so a second reset or the destructor never
  // closes it again.
  fd_ = -1;
}

std::expected<std::string, std::error_code> read_to_end(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // End of file returns what was gathered, possibly empty.
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // Partial writes are resumed: when 4 of 10 bytes are taken, the next write gets the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so retries never stretch past the deadline.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A partial line is dropped when the stream ends or fails.
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

}  // namespace norvane_system::paths
