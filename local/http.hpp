// One HTTP/1.1 exchange per connection: reading the request, answering it
// with JSON and closing.
#pragma once

#include <netdb.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace norvane_local {

// A connected or listening socket, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct AddrInfoFree {
  void operator()(addrinfo* info) const noexcept { freeaddrinfo(info); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// The stream addresses of `host` at a numeric `port`; the resolver's or the
// system's message when there are none.
std::expected<AddrInfo, std::string> resolve_stream(const std::string& host, const std::string& port);

inline constexpr std::size_t kHeadLimit = 1'048'576;
inline constexpr std::size_t kReadChunk = 4096;
// Content-Length announces the body; anything above this is refused unread.
inline constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kReadTimeout{30};

struct Request {
  std::string method;  // as sent; empty when missing
  std::string path;    // the target up to its first "?"; never decoded
  std::vector<std::pair<std::string, std::string>> headers;  // trimmed, in order
  std::string body;                                          // valid UTF-8

  // The value of the first header with this name, ignoring ASCII case.
  const std::string* header(std::string_view name) const;
};

std::expected<Request, LocalError> read_request(int fd);

// The head (everything before CR LF CR LF) as a request without a body.
Request parse_head(std::string_view head);

// The first Content-Length as a number; 0 when missing or not a number.
std::uint64_t content_length(const Request& request);

// An empty or all-white-space body is an empty object.
std::expected<Json, LocalError> parse_body(std::string_view body);

// Writes all the bytes; false when a write failed, with errno telling why.
bool send_all(int fd, std::string_view bytes);

// Bounds how long each read on the socket may wait; false when the socket
// refused it, with errno telling why.
bool set_read_timeout(int fd, std::chrono::microseconds timeout);

// Appends what one read gives and returns its length: 0 when the peer has
// closed, -1 when the read failed, with errno telling why.
ssize_t receive_some(int fd, std::string& into);

// Writes one complete response; false when the write failed.
bool write_json(int fd, std::uint16_t status, const Json& value);

std::string_view reason_phrase(std::uint16_t status);

// Percent-decodes one path component; text that would not be UTF-8 comes back
// exactly as received.
std::string decode_component(std::string_view component);

// Shuts down writing and reads what the peer still sends for a short while
// before closing, so a peer that sent more than it declared gets the answer
// instead of a reset.
void close_gracefully(Socket socket);

}  // namespace norvane_local
