#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace nrx_base::random {

std::expected<void, std::error_code> fill(std::span<unsigned char> bytes) {
  return fill(bytes, &::getrandom);
}

std::expected<void, std::error_code> fill(std::span<unsigned char> bytes, Source source) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = source(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // A zero return would leave `filled` where it is and loop forever, so it ends the call as
    // io_error.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace nrx_base::random
