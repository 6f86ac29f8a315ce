// For the tests of the tool layer: whole files in one call, a free port, a
// local connection, and whether a process runs.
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

#include "system/fd.hpp"
#include "system/files.hpp"

namespace norvane_system::testing {

// The whole file; empty when it cannot be read (a log no run wrote yet).
inline std::string read_text(const std::filesystem::path& path) {
  return paths::read_file(path).value_or("");
}

// Creates or replaces the file, and the directories above it; a failure
// throws, which fails the test.
inline void write_text(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  if (auto written = paths::write_file(path, contents); !written) {
    throw std::system_error(written.error(), path.string());
  }
}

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

}  // namespace norvane_system::testing
