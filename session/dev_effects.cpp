// The effect server: norvane-local calls it back for every effect that has
// not completed before, and it runs the effect through the program's adapter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <semaphore>
#include <thread>
#include <vector>

#include "cli/json_access.hpp"
#include "cli/text.hpp"
#include "session/dev.hpp"
#include "session/dev_support.hpp"

namespace norvane_session::dev {
namespace {

namespace paths = norvane_system::paths;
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
constexpr std::size_t kMiB = 1024 * 1024;
// How often the accept loop looks at the stop flag, its deadlines and the
// requests that wait for a slot.
constexpr std::chrono::milliseconds kAcceptTick{20};
// Connections accepted in one turn at most, so reading keeps its share.
constexpr std::size_t kAcceptBurst = 64;
// How long an answer given before the whole request was read waits for the
// client to stop sending, so that closing does not reset the connection
// before the answer arrives.
constexpr std::chrono::milliseconds kDrainTime{200};

using Clock = std::chrono::steady_clock;

// Everything the accept loop and its request threads share.
struct Server {
  paths::UniqueFd listener;
  std::shared_ptr<ProgramList> programs;
  std::string secret;
  std::shared_ptr<const Registry> registry;
  std::shared_ptr<std::atomic<bool>> stop;
  EffectLimits limits;
  // A request holds a slot from when its body has been read until it is
  // answered; a connection that has not shown the secret never holds one.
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

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t length = 0;
};

// A connection the accept loop reads without blocking: its head, then its
// body, or what it still sends after an early answer.
struct Pending {
  enum class Phase { head, body, drain };

  paths::UniqueFd connection;
  Clock::time_point deadline;
  Phase phase = Phase::head;
  std::string data;          // the head read so far, then the body
  std::size_t scanned = 0;   // where the head's unfinished line starts
  std::size_t length = 0;    // the body's announced length
};

// A request whose body has been read, waiting for a slot.
struct Ready {
  paths::UniqueFd connection;
  std::string body;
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

// Looks at the bytes not seen before for the end of the head: the line that
// is empty once trimmed, after the request line. Each byte is looked at once,
// however slowly the head arrives.
bool head_complete(Pending& pending) {
  for (;;) {
    const std::size_t newline = pending.data.find('\n', pending.scanned);
    if (newline == std::string::npos) return false;
    const bool request_line = pending.scanned == 0;
    const std::string_view line(pending.data.data() + pending.scanned, newline - pending.scanned);
    pending.scanned = newline + 1;
    if (!request_line && text::trim(line).empty()) return true;
  }
}

// The request line and the headers of a whole head; a last line without its
// "\n" (the connection ended there) still counts.
Request parse_head(std::string_view head) {
  Request request;
  bool request_line = true;
  while (!head.empty()) {
    const std::size_t newline = head.find('\n');
    const std::string_view line = head.substr(0, newline);
    head.remove_prefix(newline == std::string_view::npos ? head.size() : newline + 1);
    if (request_line) {
      request_line = false;
      const auto words = text::split_whitespace(line);
      if (!words.empty()) request.method = words[0];
      if (words.size() > 1) request.path = words[1];
      continue;
    }
    if (text::trim(line).empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    const std::string value(text::trim(line.substr(colon + 1)));
    if (equals_ignoring_case(name, "content-length")) request.length = parse_length(value);
    request.headers.emplace_back(std::move(name), value);
  }
  return request;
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

// The accept loop's own state: the connections it reads and the requests
// that wait for a slot. Only its thread touches it.
class Acceptor {
 public:
  explicit Acceptor(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  void run();

 private:
  using Entry = std::list<Pending>::iterator;
  enum class Outcome { waiting, closed, ready };

  // False when the listener failed for good.
  bool accept_ready();
  // Whether one more connection may be read, after making room for it if
  // needed: false when every connection being read has shown the secret.
  bool room_for_one();
  bool make_room();
  Outcome advance(Pending& pending);
  Outcome after_head(Pending& pending, bool ended);
  // Answers before the request was read whole, then takes what the client
  // still sends for a short while.
  Outcome answer_early(Pending& pending, int status, std::string_view error, bool ended);
  void settle(Entry entry, Outcome outcome);
  void expire(Clock::time_point now);
  void dispatch();

  std::shared_ptr<Server> server_;
  std::list<Pending> pending_;  // in the order accepted, oldest first
  std::deque<Ready> ready_;     // in the order read
  std::vector<char> buffer_ = std::vector<char>(kReadBuffer);
};

void Acceptor::run() {
  std::vector<pollfd> polled;
  std::vector<Entry> entries;
  while (!server_->stop->load()) {
    polled.clear();
    entries.clear();
    // With no room, new connections wait in the listener's queue.
    polled.push_back({server_->listener.get(), static_cast<short>(room_for_one() ? POLLIN : 0), 0});
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      polled.push_back({it->connection.get(), POLLIN, 0});
      entries.push_back(it);
    }
    const int count = ::poll(polled.data(), polled.size(), static_cast<int>(kAcceptTick.count()));
    if (count < 0 && errno != EINTR) return;
    for (std::size_t i = 1; count > 0 && i < polled.size(); ++i) {
      if (polled[i].revents != 0) settle(entries[i - 1], advance(*entries[i - 1]));
    }
    if (count > 0 && polled[0].revents != 0 && !accept_ready()) return;
    expire(Clock::now());
    dispatch();
  }
}

bool Acceptor::accept_ready() {
  for (std::size_t taken = 0; taken < kAcceptBurst; ++taken) {
    if (!room_for_one()) return true;
    paths::UniqueFd connection(::accept4(server_->listener.get(), nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.open()) {
      // Out of descriptors: the oldest connection that has not shown the
      // secret gives up its own; with none, the connection waits.
      if (errno == EMFILE || errno == ENFILE) {
        if (make_room()) continue;
        std::this_thread::sleep_for(kAcceptTick);
        return true;
      }
      // A connection that went away before it was taken is no fault of the
      // server.
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
    }
    // Room is made only for a connection that came: with none waiting,
    // every idle connection keeps its place.
    if (pending_.size() >= server_->limits.reading) make_room();
    Pending& added = pending_.emplace_back();
    added.connection = std::move(connection);
    added.deadline = Clock::now() + server_->limits.head_time;
    // The request often arrives with the connection.
    const Entry entry = std::prev(pending_.end());
    settle(entry, advance(*entry));
  }
  return true;
}

bool Acceptor::room_for_one() {
  return pending_.size() < server_->limits.reading ||
         std::ranges::any_of(pending_,
                             [](const Pending& p) { return p.phase != Pending::Phase::body; });
}

bool Acceptor::make_room() {
  const auto oldest = std::ranges::find_if(
      pending_, [](const Pending& p) { return p.phase != Pending::Phase::body; });
  if (oldest == pending_.end()) return false;
  pending_.erase(oldest);
  return true;
}

Acceptor::Outcome Acceptor::advance(Pending& pending) {
  for (;;) {
    std::size_t wanted = buffer_.size();
    if (pending.phase == Pending::Phase::body) {
      wanted = std::min(wanted, pending.length - pending.data.size());
    }
    const ssize_t n = ::recv(pending.connection.get(), buffer_.data(), wanted, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::waiting;
    // A read error: no answer.
    if (n < 0) return Outcome::closed;
    const bool ended = n == 0;
    switch (pending.phase) {
      case Pending::Phase::drain:
        if (ended) return Outcome::closed;
        break;
      case Pending::Phase::body:
        // A body cut short by the end of the connection: no answer.
        if (ended) return Outcome::closed;
        pending.data.append(buffer_.data(), static_cast<std::size_t>(n));
        if (pending.data.size() == pending.length) return Outcome::ready;
        break;
      case Pending::Phase::head:
        // A connection that ends before or inside the head: what came is
        // the request.
        if (ended) return after_head(pending, true);
        pending.data.append(buffer_.data(), static_cast<std::size_t>(n));
        if (head_complete(pending)) {
          const Outcome outcome = after_head(pending, false);
          if (outcome != Outcome::waiting) return outcome;
        } else if (pending.data.size() > kMaxRequestHead) {
          return answer_early(pending, 400, kHeadTooLarge, false);
        }
        break;
    }
  }
}

Acceptor::Outcome Acceptor::after_head(Pending& pending, bool ended) {
  const std::size_t head_size = ended ? pending.data.size() : pending.scanned;
  if (head_size > kMaxRequestHead) return answer_early(pending, 400, kHeadTooLarge, ended);
  const Request request = parse_head(std::string_view(pending.data).substr(0, head_size));
  // The secret is checked before any body is read, so a caller without it
  // cannot make this process hold a body, nor a slot.
  if (request.method != "POST" || request.path != kPath ||
      !authorized(request, server_->secret)) {
    return answer_early(pending, 401, kSecretRejected, ended);
  }
  if (request.length > kMaxRequestBody) {
    return answer_early(pending, 400, kBodyTooLarge, ended);
  }
  pending.phase = Pending::Phase::body;
  pending.length = request.length;
  pending.data.erase(0, head_size);
  // What came after the body is not read.
  if (pending.data.size() >= pending.length) {
    pending.data.resize(pending.length);
    return Outcome::ready;
  }
  if (ended) return Outcome::closed;
  const auto per_mib = server_->limits.per_mib * static_cast<std::int64_t>(pending.length / kMiB);
  pending.deadline = Clock::now() + server_->limits.transfer_time + per_mib;
  return Outcome::waiting;
}

Acceptor::Outcome Acceptor::answer_early(Pending& pending, int status, std::string_view error,
                                         bool ended) {
  // A small answer on a fresh connection fits its send buffer: the write
  // does not wait.
  (void)write_json(pending.connection.get(), status, error_body(error));
  if (ended) return Outcome::closed;
  ::shutdown(pending.connection.get(), SHUT_WR);
  pending.phase = Pending::Phase::drain;
  pending.data.clear();
  pending.deadline = Clock::now() + kDrainTime;
  return Outcome::waiting;
}

void Acceptor::settle(Entry entry, Outcome outcome) {
  if (outcome == Outcome::waiting) return;
  if (outcome == Outcome::ready) {
    ready_.push_back({std::move(entry->connection), std::move(entry->data)});
  }
  pending_.erase(entry);
}

void Acceptor::expire(Clock::time_point now) {
  // A request not read whole in time gets no answer.
  std::erase_if(pending_, [now](const Pending& p) { return p.deadline <= now; });
}

void Acceptor::dispatch() {
  while (!ready_.empty() && server_->slots.try_acquire()) {
    SlotRelease slot(server_);
    start_detached([slot = std::move(slot), ready = std::move(ready_.front())]() mutable {
      Server& s = slot.server();
      handle_effect(std::move(ready.connection), ready.body, *s.programs, *s.registry);
    });
    ready_.pop_front();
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

void handle_effect(paths::UniqueFd connection, std::string_view body, ProgramList& programs,
                   const Registry& registry) {
  const int fd = connection.get();
  // Read without blocking, the connection is written with it: the answer
  // goes out whole.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    (void)write_json(fd, 400, error_body(kInvalidJson));
    return;
  }
  (void)write_json(fd, 200, answer_effect(parsed, programs, registry));
}

CliResult<std::uint16_t> serve_effects(std::shared_ptr<ProgramList> programs, std::string secret,
                                       std::shared_ptr<const Registry> registry,
                                       std::shared_ptr<std::atomic<bool>> stop,
                                       EffectLimits limits) {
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
  server->limits = limits;
  start_detached([server = std::move(server)]() mutable { Acceptor(std::move(server)).run(); });
  return ntohs(address.sin_port);
}

}  // namespace norvane_session::dev
