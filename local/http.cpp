/*
 * Serves one HTTP/1.1 exchange over a stream socket. receive_some appends raw reads, and a
 * RequestReader turns them into a request: add_head is called until it returns true, then
 * start_body once, then add_body until complete() or the peer closes, and finally take. parse_body
 * turns the body text into JSON. The answer is built with response_text or error_response, written
 * with send_all, and close_gracefully drains the socket before it is released.
 */
#include "http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "json_access.hpp"
#include "text.hpp"

namespace norvane_local {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Placeholders in order: status, reason phrase, body length in bytes, and an optional extra header
// line that must end in CR LF.
constexpr std::string_view kResponseHead =
    "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
    "{}\r\n{}Connection: close\r\n\r\n";
constexpr std::string_view kRetryAfter = "Retry-After: 1\r\n";
constexpr std::chrono::milliseconds kDrainTime{200};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<AddrInfo, std::string> resolve_stream(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  return AddrInfo(found);
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // Rounding up turns 0.3 ms of remaining time into a 1 ms wait instead of reporting a timeout
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    // poll takes an int, and the default deadline of time_point::max leaves far more milliseconds
    // than fit; whatever poll reports, the loop simply tries send again.
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX))) < 0 &&
        errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool set_read_timeout(int fd, std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

ssize_t receive_some(int fd, std::string& into) {
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) into.append(buffer.data(), static_cast<std::size_t>(n));
    // Only EINTR is retried; 0 (peer closed) and any other failure, including a read timeout from
    // set_read_timeout, go back to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  // The returned view points into `head`, so it stays valid only while this Request lives
  // unchanged; a last line without CR LF is still examined.
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ignore_ascii_case(trim_space(line.substr(0, colon)), name)) {
      return trim_space(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

Request parse_head(std::string_view head) {
  Request request;
  const std::size_t line_end = head.find("\r\n");
  const std::string line = nrx_base::utf8::lossy(head.substr(0, line_end));
  const auto words = split_space(line);
  request.method = words.empty() ? "" : std::string(words[0]);
  const std::string_view target = words.size() > 1 ? words[1] : "/";
  request.path = std::string(target.substr(0, target.find('?')));
  if (line_end != std::string_view::npos) request.head = nrx_base::utf8::lossy(head.substr(line_end + 2));
  return request;
}

std::uint64_t content_length(const Request& request) {
  const auto value = request.header("content-length");
  if (!value) return 0;
  // A value parse_decimal refuses counts as 0, so the request is read as having no body.
  return parse_decimal(*value).value_or(0);
}

bool expects_continue(const Request& request) {
  const auto value = request.header("expect");
  return value && equals_ignore_ascii_case(*value, "100-continue");
}

std::expected<bool, LocalError> RequestReader::add_head(std::string_view bytes) {
  const std::size_t before = received_.size();
  received_.append(bytes);
  // The marker may straddle two reads.
  const std::size_t from = before >= kHeadEnd.size() ? before - (kHeadEnd.size() - 1) : 0;
  const std::size_t head_end = received_.find(kHeadEnd, from);
  if (head_end == std::string::npos) {
    // Checked only while no marker is found, so a head of exactly kHeadLimit bytes whose marker
    // arrives in the last read is accepted.
    if (received_.size() > kHeadLimit) return std::unexpected(LocalError::bad_json());
    return false;
  }
  request_ = parse_head(std::string_view(received_).substr(0, head_end));
  length_ = content_length(request_);
  if (length_ > kBodyLimit) return std::unexpected(LocalError::body_too_large(kBodyLimit));
  received_.erase(0, head_end + kHeadEnd.size());
  return true;
}

void RequestReader::start_body() {
  // Reserving the whole length up front means add_body never reallocates; length_ is at most
  // kBodyLimit here, so the cast fits.
  request_.body.reserve(static_cast<std::size_t>(length_));
  add_body(received_);
  received_ = std::string();
}

void RequestReader::add_body(std::string_view bytes) {
  // substr clamps the count: with 5 bytes missing, a 10-byte read adds 5, and once complete
  // nothing more is added.
  request_.body.append(bytes.substr(0, static_cast<std::size_t>(body_missing())));
}

std::expected<Request, LocalError> RequestReader::take() {
  // UTF-8 is checked only here, on the whole body, because a character may be split across reads.
  if (!nrx_base::utf8::is_valid(request_.body)) return std::unexpected(LocalError::bad_json());
  return std::move(request_);
}

Response error_response(LocalError error) {
  const std::uint16_t status = error.status();
  return {status, std::move(error).body()};
}

std::expected<Json, LocalError> parse_body(std::string_view body) {
  const std::string_view trimmed = trim_space(body);
  if (trimmed.empty()) return Json(Json::Object{});
  auto value = parse_json(trimmed);
  if (value) return std::move(*value);
  // Valid JSON past the reader's depth is refused for what it is.
  if (value.error() == nrx_ir::json::msg::kNestingTooDeep) {
    return std::unexpected(
        LocalError::invalid_input(fmt::format(message::body_too_deep, nrx_state::json::kMaxDepth)));
  }
  return std::unexpected(LocalError::bad_json());
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    // Any other status, e.g. 418, gets this phrase while the status number itself is kept.
    default: return "Internal Server Error";
  }
}

std::string response_text(std::uint16_t status, const Json& value) {
  const std::string body = to_text(value);
  std::string response = fmt::format(fmt::runtime(kResponseHead), status, reason_phrase(status),
                                     body.size(), status == 503 ? kRetryAfter : "");
  response += body;
  return response;
}

std::string decode_component(std::string_view component) {
  std::string decoded;
  decoded.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '%' && i + 2 < component.size()) {
      const int hi = hex_value(component[i + 1]);
      const int lo = hex_value(component[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%%41" the first '%' is followed by "%4", which is not hex, so it is kept; then %41
        // gives 'A', making "%A".
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(component[i]);
  }
  // The check covers the whole result, so "a%FFb%41" comes back unchanged, its valid %41 included.
  if (!nrx_base::utf8::is_valid(decoded)) return std::string(component);
  return decoded;
}

void close_gracefully(UniqueFd socket) {
  if (::shutdown(socket.get(), SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    // duration_cast truncates, so less than 1 ms left ends the drain at the check below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{socket.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
  }
}

}  // namespace norvane_local
