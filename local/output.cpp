#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace norvane_local {

void OutputSink::Lock::write_line(const Json& value) {
  std::string line = value.stringify();
  line.push_back('\n');
  // write(2) has no buffer of its own, so the line is flushed when it returns.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(sink_.fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace norvane_local
