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

#include "json_access.hpp"
#include "text.hpp"

namespace norvane_local {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kResponseHead =
    "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
    "{}\r\nConnection: close\r\n\r\n";
constexpr std::chrono::milliseconds kDrainTime{200};

// Appends what one read gives; 0 when the peer has closed.
std::expected<std::size_t, LocalError> read_some(int fd, std::string& into) {
  const ssize_t n = receive_some(fd, into);
  if (n < 0) return std::unexpected(LocalError::from_os(errno));
  return static_cast<std::size_t>(n);
}

// Bytes up to the end of the head, with the position of CR LF CR LF.
struct Received {
  std::string bytes;
  std::size_t head_end;
};

std::expected<Received, LocalError> read_head(int fd) {
  Received received{{}, std::string::npos};
  for (;;) {
    const std::size_t before = received.bytes.size();
    auto n = read_some(fd, received.bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(LocalError::bad_json());
    // The marker may straddle two reads.
    const std::size_t from = before >= kHeadEnd.size() ? before - (kHeadEnd.size() - 1) : 0;
    received.head_end = received.bytes.find(kHeadEnd, from);
    if (received.head_end != std::string::npos) return received;
    if (received.bytes.size() > kHeadLimit) return std::unexpected(LocalError::bad_json());
  }
}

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

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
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
    if (n >= 0 || errno != EINTR) return n;
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_ascii_case(key, name)) return &value;
  }
  return nullptr;
}

Request parse_head(std::string_view head) {
  const std::string text = utf8_lossy(head);
  const std::string_view view = text;
  Request request;
  std::size_t line_start = 0;
  bool first = true;
  for (;;) {
    const std::size_t line_end = view.find("\r\n", line_start);
    const std::string_view line = view.substr(line_start, line_end - line_start);
    if (first) {
      const auto words = split_space(line);
      request.method = words.empty() ? "" : std::string(words[0]);
      const std::string_view target = words.size() > 1 ? words[1] : "/";
      request.path = std::string(target.substr(0, target.find('?')));
      first = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(trim_space(line.substr(0, colon)),
                                   trim_space(line.substr(colon + 1)));
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 2;
  }
  return request;
}

std::uint64_t content_length(const Request& request) {
  const std::string* value = request.header("content-length");
  if (value == nullptr) return 0;
  return parse_decimal(*value).value_or(0);
}

std::expected<Request, LocalError> read_request(int fd) {
  // A socket that refuses the timeout is read without one.
  (void)set_read_timeout(fd, kReadTimeout);
  auto received = read_head(fd);
  if (!received) return std::unexpected(std::move(received.error()));
  Request request =
      parse_head(std::string_view(received->bytes).substr(0, received->head_end));
  const std::uint64_t length = content_length(request);
  if (length > kBodyLimit) return std::unexpected(LocalError::body_too_large(kBodyLimit));

  std::string body = received->bytes.substr(received->head_end + kHeadEnd.size());
  received->bytes.clear();
  while (body.size() < length) {
    auto n = read_some(fd, body);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
  }
  if (body.size() > length) body.resize(static_cast<std::size_t>(length));
  if (!valid_utf8(body)) return std::unexpected(LocalError::bad_json());
  request.body = std::move(body);
  return request;
}

std::expected<Json, LocalError> parse_body(std::string_view body) {
  const std::string_view trimmed = trim_space(body);
  if (trimmed.empty()) return Json(Json::Object{});
  auto value = parse_json(trimmed);
  if (!value) return std::unexpected(LocalError::bad_json());
  return std::move(*value);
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
    default: return "Internal Server Error";
  }
}

bool write_json(int fd, std::uint16_t status, const Json& value) {
  const std::string body = to_text(value);
  std::string response =
      fmt::format(fmt::runtime(kResponseHead), status, reason_phrase(status), body.size());
  response += body;
  return send_all(fd, response);
}

std::string decode_component(std::string_view component) {
  std::string decoded;
  decoded.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '%' && i + 2 < component.size()) {
      const int hi = hex_value(component[i + 1]);
      const int lo = hex_value(component[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(component[i]);
  }
  if (!valid_utf8(decoded)) return std::string(component);
  return decoded;
}

void close_gracefully(Socket socket) {
  if (::shutdown(socket.fd(), SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{socket.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
  }
}

}  // namespace norvane_local
