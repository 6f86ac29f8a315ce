// Owned file descriptors and reading or writing through them.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace norvane_system::paths {

// An owned file descriptor (a file, a pipe end, a socket), closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Everything that can be read from `fd` until its end, or the system's error.
std::expected<std::string, std::error_code> read_to_end(int fd);
// All of `bytes` written to `fd`, or the system's error.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// One line from `fd`, its "\n" included, read byte by byte so that nothing
// after it is taken; none when the stream ends or fails first or `deadline`
// passes.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace norvane_system::paths
