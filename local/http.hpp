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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "system/fd.hpp"

namespace norvane_local {

using norvane_system::paths::UniqueFd;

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

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method;  // as sent; empty when missing
  std::string path;    // the target up to its first "?"; never decoded
  // The header lines as received (invalid UTF-8 replaced), kept as one text
  // so that a head costs memory in proportion to its bytes.
  std::string head;
  std::string body;  // valid UTF-8

  // The value of the first header with this name, ignoring ASCII case: of
  // the lines that hold a ":", split at the first one, both parts trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The head (everything before CR LF CR LF) as a request without a body.
Request parse_head(std::string_view head);

// The first Content-Length as a number; 0 when missing or not a number.
std::uint64_t content_length(const Request& request);

// Whether the client waits for "100 Continue" before it sends the body.
bool expects_continue(const Request& request);

// Assembles one request from the bytes of successive reads: the head up to
// CR LF CR LF, then a body of the announced length, held once.
class RequestReader {
 public:
  // Takes the bytes of one read while the head is incomplete. True once the
  // head is complete; bytes after it wait for `start_body`. Refuses a head
  // above kHeadLimit and a Content-Length above kBodyLimit.
  std::expected<bool, LocalError> add_head(std::string_view bytes);
  // The request so far; its body is incomplete until `complete()`.
  const Request& request() const { return request_; }
  // The announced length of the body.
  std::uint64_t length() const { return length_; }

  // Makes room for the whole body and takes the bytes that followed the head.
  void start_body();
  // Body bytes still missing.
  std::uint64_t body_missing() const { return length_ - request_.body.size(); }
  // Takes body bytes; those beyond the announced length are dropped.
  void add_body(std::string_view bytes);
  bool complete() const { return body_missing() == 0; }

  // The request with the body received so far, which must be UTF-8; a peer
  // that closed early ends the body where it stopped.
  std::expected<Request, LocalError> take();

 private:
  std::string received_;  // the head's bytes, then what followed it
  Request request_;
  std::uint64_t length_ = 0;
};

// A status and its JSON body.
struct Response {
  std::uint16_t status;
  Json body;
};

// The error's status and error body.
Response error_response(LocalError error);

// An empty or all-white-space body is an empty object.
std::expected<Json, LocalError> parse_body(std::string_view body);

// Writes all the bytes, waiting for room until `deadline` when the socket is
// non-blocking; false when a write failed or time ran out, with errno
// telling why.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline = Clock::time_point::max());

// Bounds how long each read on the socket may wait; false when the socket
// refused it, with errno telling why.
bool set_read_timeout(int fd, std::chrono::microseconds timeout);

// Appends what one read gives and returns its length: 0 when the peer has
// closed, -1 when the read failed, with errno telling why.
ssize_t receive_some(int fd, std::string& into);

// One complete response; a 503 also tells the client when to retry.
std::string response_text(std::uint16_t status, const Json& value);

std::string_view reason_phrase(std::uint16_t status);

// Percent-decodes one path component; text that would not be UTF-8 comes back
// exactly as received.
std::string decode_component(std::string_view component);

// Shuts down writing and reads what the peer still sends for a short while
// before closing, so a peer that sent more than it declared gets the answer
// instead of a reset.
void close_gracefully(UniqueFd socket);

}  // namespace norvane_local
