// The effect server: norvane-local calls it back for every effect that has
// not completed before, and it runs the effect through the program's adapter.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <semaphore>
#include <vector>

#include "cli/json_access.hpp"
#include "cli/text.hpp"
#include "session/dev.hpp"
#include "session/dev_support.hpp"

namespace norvane_session::dev {
namespace {

namespace paths = norvane_cli::paths;
namespace text = norvane_cli::text;
using nlohmann::json;
using norvane_cli::json_access::string_member;

constexpr std::string_view kPath = "/effects";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kSecretRejected = "Effect secret was rejected.";
constexpr std::string_view kInvalidJson = "Request body must be valid JSON.";
constexpr std::string_view kNoHandler = "No effect handler for `{}`.";
constexpr std::string_view kHeadTooLarge = "Request head is too large.";
constexpr std::string_view kBodyTooLarge = "Request body is too large.";
constexpr std::string_view kAnswerHead =
    "HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n"
    "connection: close\r\n\r\n";

constexpr std::size_t kReadBuffer = 8192;
constexpr time_t kReadTimeoutSeconds = 30;
// How often the accept loop looks at the stop flag.
constexpr std::chrono::milliseconds kAcceptTick{20};
// How long an answer given before the whole request was read waits for the
// client to stop sending, so that closing does not reset the connection
// before the answer arrives.
constexpr std::chrono::milliseconds kDrainTime{200};

// Everything the accept loop and its request threads share.
struct Server {
  paths::UniqueFd listener;
  std::shared_ptr<ProgramList> programs;
  std::string secret;
  std::shared_ptr<const Registry> registry;
  std::shared_ptr<std::atomic<bool>> stop;
  // A request holds a slot from before its accept until it is answered.
  std::counting_semaphore<kMaxEffectRequests> slots{kMaxEffectRequests};
};

// Gives a slot back when the request that holds it ends.
class SlotRelease {
 public:
  explicit SlotRelease(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  SlotRelease(SlotRelease&&) = default;
  SlotRelease& operator=(SlotRelease&&) = delete;
  ~SlotRelease() {
    if (server_) server_->slots.release();
  }
  Server& server() const { return *server_; }

 private:
  std::shared_ptr<Server> server_;
};

// Reads a request through one buffer: lines of the head, then the body.
class RequestReader {
 public:
  enum class Got { line, end, error, too_long };

  explicit RequestReader(int fd) : fd_(fd), buffer_(kReadBuffer) {}

  // The next line without its "\n", taken from `budget`. At the end of the
  // input, a last line without "\n" still counts as a line.
  Got line(std::string& out, std::size_t& budget) {
    out.clear();
    for (;;) {
      if (begin_ == end_) {
        const Got filled = fill();
        if (filled == Got::error) return filled;
        if (filled == Got::end) return out.empty() ? Got::end : Got::line;
      }
      const char* start = buffer_.data() + begin_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t take = newline != nullptr ? newline - start + 1 : end_ - begin_;
      if (take > budget) return Got::too_long;
      budget -= take;
      begin_ += take;
      out.append(start, newline != nullptr ? take - 1 : take);
      if (newline != nullptr) return Got::line;
    }
  }

  // Exactly `length` bytes; false when the input ends first or fails.
  bool body(std::size_t length, std::string& out) {
    out.clear();
    while (out.size() < length) {
      if (begin_ == end_ && fill() != Got::line) return false;
      const std::size_t take = std::min(end_ - begin_, length - out.size());
      out.append(buffer_.data() + begin_, take);
      begin_ += take;
    }
    return true;
  }

 private:
  // Got::line when bytes arrived.
  Got fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      // The read time-out reports EAGAIN: an error like any other.
      if (n < 0) return Got::error;
      if (n == 0) return Got::end;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return Got::line;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t length = 0;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about the secret.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

std::size_t parse_length(std::string_view value) {
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  return error == std::errc() && end == value.data() + value.size() ? length : 0;
}

bool authorized(const Request& request, const std::string& secret) {
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "authorization") && value.starts_with(kBearer) &&
        same_secret(std::string_view(value).substr(kBearer.size()), secret)) {
      return true;
    }
  }
  return false;
}

// The request line and the headers. None when the head could not be read;
// `too_long` when it exceeded the bound.
std::optional<Request> read_head(RequestReader& reader, bool& too_long) {
  Request request;
  std::size_t budget = kMaxRequestHead;
  std::string line;
  RequestReader::Got got = reader.line(line, budget);
  if (got == RequestReader::Got::error) return std::nullopt;
  if (got == RequestReader::Got::too_long) {
    too_long = true;
    return std::nullopt;
  }
  // A connection that ends before or inside the head: what came is the request.
  if (got == RequestReader::Got::end) return request;
  const auto words = text::split_whitespace(line);
  if (!words.empty()) request.method = words[0];
  if (words.size() > 1) request.path = words[1];
  for (;;) {
    got = reader.line(line, budget);
    if (got == RequestReader::Got::error) return std::nullopt;
    if (got == RequestReader::Got::too_long) {
      too_long = true;
      return std::nullopt;
    }
    if (got == RequestReader::Got::end || text::trim(line).empty()) return request;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    const std::string value(text::trim(std::string_view(line).substr(colon + 1)));
    if (equals_ignoring_case(name, "content-length")) request.length = parse_length(value);
    request.headers.emplace_back(std::move(name), value);
  }
}

// After an answer given before the whole request was read: stop writing and
// take what the client still sends for a short while, then close.
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::vector<char> sink(kReadBuffer);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::read(fd, sink.data(), sink.size()) <= 0) return;
  }
}

json error_body(std::string_view message) { return {{"error", message}}; }

// The effect that the program list names, with its program's language; none
// when either is missing. Taken under the lock; run outside it.
std::optional<std::pair<model::Effect, std::string>> find_effect(ProgramList& programs,
                                                                 const std::string& program_id,
                                                                 const std::string& key) {
  std::lock_guard lock(programs.lock);
  for (const model::Program& program : programs.programs) {
    if (program.id != program_id) continue;
    for (const model::Effect& effect : program.effects) {
      if (effect.key == key) return std::pair(effect, program.language);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

json answer_effect(const json& body, ProgramList& programs, const Registry& registry) {
  const std::string program_id = string_member(body, "programId");
  const std::string key = string_member(body, "key");
  json input = nullptr;
  if (body.is_object()) {
    if (const auto found = body.find("input"); found != body.end()) input = *found;
  }
  const json no_handler = error_body(fmt::format(kNoHandler, key));
  const auto found = find_effect(programs, program_id, key);
  if (!found) return no_handler;
  auto result = registry.run_effect(found->second, found->first, key, input);
  if (!result) return error_body(result.error().display());
  if (!*result) return no_handler;
  return {{"value", std::move(**result)}};
}

void accept_loop(std::shared_ptr<Server> server) {
  for (;;) {
    if (server->stop->load()) return;
    if (!server->slots.try_acquire_for(kAcceptTick)) continue;
    SlotRelease slot(server);
    pollfd p{server->listener.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kAcceptTick.count())) <= 0) continue;
    paths::UniqueFd connection(::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.open()) {
      // A connection that went away before it was taken is no fault of the server.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    start_detached([slot = std::move(slot), connection = std::move(connection)]() mutable {
      Server& s = slot.server();
      handle_effect(std::move(connection), *s.programs, s.secret, *s.registry);
    });
  }
}

}  // namespace

bool write_json(int connection, int status, const json& body) {
  // Replaces bytes that are not UTF-8 rather than failing the answer.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string_view reason = status == 200   ? "OK"
                                  : status == 400 ? "Bad Request"
                                                  : "Unauthorized";
  std::string answer = fmt::format(kAnswerHead, status, reason, text.size());
  answer += text;
  for (std::size_t sent = 0; sent < answer.size();) {
    const ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void handle_effect(paths::UniqueFd connection, ProgramList& programs, const std::string& secret,
                   const Registry& registry) {
  const int fd = connection.get();
  const timeval timeout{kReadTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  RequestReader reader(fd);

  bool too_long = false;
  const auto request = read_head(reader, too_long);
  if (too_long) {
    (void)write_json(fd, 400, error_body(kHeadTooLarge));
    return drain(fd);
  }
  if (!request) return;
  // The secret is checked before any body is read, so a caller without it
  // cannot make this process hold a body.
  if (request->method != "POST" || request->path != kPath || !authorized(*request, secret)) {
    (void)write_json(fd, 401, error_body(kSecretRejected));
    return drain(fd);
  }
  if (request->length > kMaxRequestBody) {
    (void)write_json(fd, 400, error_body(kBodyTooLarge));
    return drain(fd);
  }
  std::string body;
  if (!reader.body(request->length, body)) return;
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    (void)write_json(fd, 400, error_body(kInvalidJson));
    return;
  }
  (void)write_json(fd, 200, answer_effect(parsed, programs, registry));
}

CliResult<std::uint16_t> serve_effects(std::shared_ptr<ProgramList> programs, std::string secret,
                                       std::shared_ptr<const Registry> registry,
                                       std::shared_ptr<std::atomic<bool>> stop) {
  auto server = std::make_shared<Server>();
  server->listener =
      paths::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!server->listener.open()) return std::unexpected(system_failure(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(server->listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(server->listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(server->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(system_failure(errno));
  }
  server->programs = std::move(programs);
  server->secret = std::move(secret);
  server->registry = std::move(registry);
  server->stop = std::move(stop);
  start_detached([server = std::move(server)]() mutable { accept_loop(std::move(server)); });
  return ntohs(address.sin_port);
}

}  // namespace norvane_session::dev
