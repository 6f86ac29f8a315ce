// For the tests of the command-line modules: whole files in one call, a
// scratch directory that goes away with its owner, a free port, a local
// connection, and whether a process runs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/paths.hpp"
#include "cli/text.hpp"

namespace norvane_cli::testing {

// The whole file; empty when it cannot be read (a log no run wrote yet).
inline std::string read_text(const std::filesystem::path& path) {
  return text::read_file(path).value_or("");
}

// Creates or replaces the file, and the directories above it; a failure
// throws, which fails the test.
inline void write_text(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  if (auto written = text::write_file(path, contents); !written) {
    throw std::system_error(written.error(), path.string());
  }
}

// A fresh directory "norvane-{label}-{token}" in the system's temporary
// directory, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view label)
      : path_(std::filesystem::temp_directory_path() /
              ("norvane-" + std::string(label) + "-" + paths::random_token())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port on 127.0.0.1 with nothing listening on it a moment ago: bound and
// closed again.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection to 127.0.0.1 at `port`; not open when none could be made.
inline paths::UniqueFd connect_local(std::uint16_t port) {
  paths::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
  }
  return fd;
}

// Whether `pid` still runs: neither gone nor a zombie.
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) state ...": the name may hold spaces and parentheses.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace norvane_cli::testing
