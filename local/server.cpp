#include "server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>

#include "ids.hpp"
#include "routes.hpp"

namespace norvane_local {
namespace {

constexpr std::string_view kControlHost = "127.0.0.1";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::uint64_t kMiB = 1024 * 1024;
// Descriptors kept back from connections for SQLite files and the rest.
constexpr rlim_t kReservedFiles = 256;
// Connections accepted in one turn at most, so reading keeps its share.
constexpr std::size_t kAcceptBurst = 64;
// How often deadlines are looked at; they are this precise.
constexpr std::chrono::milliseconds kDeadlineScan{100};
// A body is read in pieces of up to this size.
constexpr std::size_t kBodyChunk = 65536;

// Public connections the open-file limit allows.
std::size_t public_connection_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxPublicWorkers;
  }
  const rlim_t usable =
      limit.rlim_cur > 2 * kReservedFiles ? limit.rlim_cur - kReservedFiles : limit.rlim_cur / 2;
  return static_cast<std::size_t>(usable);
}

// A listening socket on one address, or the errno of the failure.
std::expected<UniqueFd, int> listen_on(const addrinfo& address) {
  UniqueFd socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (!socket.open()) return std::unexpected(errno);
  // Lets a restarted service take its port back from connections in
  // TIME_WAIT; a port another process listens on still counts as in use.
  const int on = 1;
  if (setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(errno);
  }
  if (::bind(socket.get(), address.ai_addr, address.ai_addrlen) != 0) return std::unexpected(errno);
  if (::listen(socket.get(), SOMAXCONN) != 0) return std::unexpected(errno);
  return socket;
}

// Like `bind_listener`, keeping the errno so that "in use" can be told apart.
struct BindFailure {
  LocalError error;
  bool in_use;
};

std::expected<UniqueFd, BindFailure> try_bind(std::string_view host, std::uint16_t port) {
  auto addresses = resolve_stream(std::string(host), std::to_string(port));
  if (!addresses) {
    return std::unexpected(BindFailure{LocalError::internal(std::move(addresses.error())), false});
  }
  int last_errno = EADDRNOTAVAIL;
  for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
    auto socket = listen_on(*a);
    if (socket) return std::move(*socket);
    last_errno = socket.error();
  }
  return std::unexpected(BindFailure{LocalError::from_os(last_errno), last_errno == EADDRINUSE});
}

std::expected<std::uint16_t, LocalError> local_port(const UniqueFd& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(LocalError::from_os(errno));
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::expected<void, LocalError> set_nonblocking(const UniqueFd& socket) {
  const int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(LocalError::from_os(errno));
  }
  return {};
}

}  // namespace

Limits Limits::for_this_process() {
  Limits limits;
  limits.connections = public_connection_limit();
  limits.workers = std::min(kMaxPublicWorkers, limits.connections);
  return limits;
}

std::chrono::milliseconds Limits::transfer_allowance(std::uint64_t bytes) const {
  return transfer_time + per_mib * static_cast<std::int64_t>(bytes / kMiB);
}

bool InFlight::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void InFlight::give(std::uint64_t bytes) { held_.fetch_sub(bytes); }

bool Lease::grow(std::uint64_t bytes) {
  if (!pool_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void WorkerPool::submit(Exchange exchange) {
  ++held_;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(exchange));
    // Each idle thread takes one queued exchange; the rest need new threads.
    if (queue_.size() > idle_ && threads_ < workers_) {
      ++threads_;
      start = true;
    }
  }
  queued_.notify_one();
  if (!start) return;
  try {
    std::thread(work, shared_from_this()).detach();
  } catch (const std::system_error&) {
    // The exchange waits for a thread that is running already, or for the
    // next submit to try again.
    std::lock_guard<std::mutex> lock(mutex_);
    --threads_;
  }
}

void WorkerPool::work(std::shared_ptr<WorkerPool> pool) {
  for (;;) {
    std::unique_lock<std::mutex> lock(pool->mutex_);
    ++pool->idle_;
    const bool got =
        pool->queued_.wait_for(lock, kIdleWorkerTime, [&] { return !pool->queue_.empty(); });
    --pool->idle_;
    if (!got) {
      --pool->threads_;
      return;
    }
    Exchange exchange = std::move(pool->queue_.front());
    pool->queue_.pop_front();
    lock.unlock();
    pool->answer_(std::move(exchange));
    --pool->held_;
  }
}

namespace {

// A connection whose request is still being read.
struct Reading {
  UniqueFd socket;
  RequestReader reader;
  Lease lease;
  Clock::time_point deadline;
  bool head_done = false;
  std::list<Reading>::iterator self;  // its place in the accept loop's list
};

// The state of one accept loop. Only its own thread touches it.
class Acceptor {
 public:
  Acceptor(UniqueFd listener, ListenerSetup setup);
  void run(const std::atomic<bool>& stop);

 private:
  using Entry = std::list<Reading>::iterator;

  void accept_ready();
  void read(Entry entry);
  void after_head(Entry entry);
  // Passes the connection to a worker with its request or the error to send.
  void hand_over(Entry entry, std::expected<Request, LocalError> request);
  // Closes the connection unanswered.
  void drop(Entry entry);
  void expire(Clock::time_point now);
  void listen(bool on);
  bool full() const { return reading_.size() + pool_->held() >= setup_.limits.connections; }

  UniqueFd listener_;
  UniqueFd epoll_;
  ListenerSetup setup_;
  std::shared_ptr<WorkerPool> pool_;
  std::list<Reading> reading_;  // in the order accepted, oldest first
  std::vector<char> buffer_;
  bool listening_ = true;
};

// The answer's text. The request and its bytes in flight are let go here,
// before the answer is sent.
std::string respond(const RequestHandler& handler, std::expected<Request, LocalError> request,
                    [[maybe_unused]] Lease lease) {
  const Response response =
      request ? handler.route(*request) : error_response(std::move(request.error()));
  return response_text(response.status, response.body);
}

// Answers one exchange on a worker thread, then closes the connection.
void answer(const RequestHandler& handler, const Limits& limits, Exchange exchange) {
  const std::string text = respond(handler, std::move(exchange.request), std::move(exchange.lease));
  if (send_all(exchange.socket.get(), text, Clock::now() + limits.transfer_allowance(text.size()))) {
    close_gracefully(std::move(exchange.socket));
    return;
  }
  // A client that does not take its answer in time is let go at once: the
  // system drops what it still holds for it instead of trying on.
  const linger abort{1, 0};
  setsockopt(exchange.socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

Acceptor::Acceptor(UniqueFd listener, ListenerSetup setup)
    : listener_(std::move(listener)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      setup_(std::move(setup)),
      buffer_(kBodyChunk) {
  pool_ = std::make_shared<WorkerPool>(
      setup_.limits.workers, [handler = setup_.handler, limits = setup_.limits](Exchange exchange) {
        answer(handler, limits, std::move(exchange));
      });
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &event);
}

void Acceptor::run(const std::atomic<bool>& stop) {
  std::array<epoll_event, 64> events;
  auto next_scan = Clock::now() + kDeadlineScan;
  while (!stop.load()) {
    if (!listening_ && !full()) listen(true);
    const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(kAcceptTurn.count()));
    // Only a loop without its epoll fails here: pause instead of spinning.
    if (count < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptTurn);
    // Connections first: a hand-over removes only the entry it serves, while
    // making room for a new connection may remove any other.
    bool acceptable = false;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.ptr == nullptr) {
        acceptable = true;
      } else {
        read(static_cast<Reading*>(events[i].data.ptr)->self);
      }
    }
    if (acceptable) accept_ready();
    const auto now = Clock::now();
    if (now >= next_scan) {
      expire(now);
      next_scan = now + kDeadlineScan;
    }
  }
}

void Acceptor::accept_ready() {
  for (std::size_t taken = 0; taken < kAcceptBurst; ++taken) {
    if (full()) {
      // Connections being answered cannot make room; wait for one to end.
      if (reading_.empty()) return listen(false);
      drop(reading_.begin());
    }
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.open()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // Out of descriptors: the oldest connection being read gives up its own.
      if ((errno == EMFILE || errno == ENFILE) && !reading_.empty()) {
        drop(reading_.begin());
        continue;
      }
      // Nothing to give up: pause instead of spinning.
      std::this_thread::sleep_for(kAcceptTurn);
      return;
    }
    reading_.push_back(Reading{std::move(connection), {}, Lease(setup_.in_flight),
                               Clock::now() + setup_.limits.head_time, false, {}});
    const Entry entry = std::prev(reading_.end());
    entry->self = entry;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &*entry;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, entry->socket.get(), &event) != 0) {
      hand_over(entry, std::unexpected(LocalError::from_os(errno)));
      continue;
    }
    // The request often arrives with the connection.
    read(entry);
  }
}

void Acceptor::read(Entry entry) {
  Reading& r = *entry;
  // A body is read no further than its length; what follows it is drained
  // when the connection closes.
  const std::size_t wanted =
      r.head_done ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), r.reader.body_missing()))
                  : kReadChunk;
  const ssize_t n = ::recv(r.socket.get(), buffer_.data(), wanted, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return hand_over(entry, std::unexpected(LocalError::from_os(errno)));
  }
  if (n == 0) {
    // The peer closed: a body ends where it stopped, a head is no request.
    if (r.head_done) return hand_over(entry, r.reader.take());
    return hand_over(entry, std::unexpected(LocalError::bad_json()));
  }
  const std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
  if (r.head_done) {
    r.reader.add_body(bytes);
    if (r.reader.complete()) hand_over(entry, r.reader.take());
    return;
  }
  if (!r.lease.grow(bytes.size())) return hand_over(entry, std::unexpected(LocalError::busy()));
  auto head = r.reader.add_head(bytes);
  if (!head) return hand_over(entry, std::unexpected(std::move(head.error())));
  if (*head) after_head(entry);
}

void Acceptor::after_head(Entry entry) {
  Reading& r = *entry;
  r.head_done = true;
  // Refused from the head alone, the body is never read.
  if (auto refusal = setup_.handler.screen(r.reader.request())) {
    return hand_over(entry, std::unexpected(std::move(*refusal)));
  }
  if (!r.lease.grow(r.reader.length())) return hand_over(entry, std::unexpected(LocalError::busy()));
  r.reader.start_body();
  if (r.reader.complete()) return hand_over(entry, r.reader.take());
  if (expects_continue(r.reader.request())) {
    // An empty send buffer always has room for it; the client goes on
    // without it after a pause of its own anyway.
    (void)::send(r.socket.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }
  r.deadline = Clock::now() + setup_.limits.transfer_allowance(r.reader.length());
}

void Acceptor::hand_over(Entry entry, std::expected<Request, LocalError> request) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry->socket.get(), nullptr);
  Exchange exchange{std::move(entry->socket), std::move(request), std::move(entry->lease)};
  reading_.erase(entry);
  pool_->submit(std::move(exchange));
}

void Acceptor::drop(Entry entry) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry->socket.get(), nullptr);
  reading_.erase(entry);
}

void Acceptor::expire(Clock::time_point now) {
  for (auto it = reading_.begin(); it != reading_.end();) {
    const Entry entry = it++;
    if (entry->deadline <= now) hand_over(entry, std::unexpected(LocalError::from_os(ETIMEDOUT)));
  }
}

void Acceptor::listen(bool on) {
  epoll_event event{};
  event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0;
  event.data.ptr = nullptr;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
  listening_ = on;
}

}  // namespace

void accept_loop(UniqueFd listener, std::shared_ptr<const std::atomic<bool>> stop, ListenerSetup setup) {
  Acceptor acceptor(std::move(listener), std::move(setup));
  acceptor.run(*stop);
}

std::expected<UniqueFd, LocalError> bind_listener(std::string_view host, std::uint16_t port) {
  auto socket = try_bind(host, port);
  if (!socket) return std::unexpected(std::move(socket.error().error));
  return std::move(*socket);
}

std::expected<Bound, LocalError> bind_public(std::string_view host, std::uint16_t first_port) {
  for (std::uint16_t port = first_port;; ++port) {
    auto socket = try_bind(host, port);
    if (socket) {
      auto bound_port = local_port(*socket);
      if (!bound_port) return std::unexpected(std::move(bound_port.error()));
      return Bound{std::move(*socket), *bound_port};
    }
    // Port 0 is the system's choice, and there is no port after 65535.
    if (!socket.error().in_use || port == 0 || port == 65535) {
      return std::unexpected(std::move(socket.error().error));
    }
  }
}

bool bound_to_loopback(const UniqueFd& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return false;
}

std::expected<Listeners, LocalError> Listeners::spawn(std::string_view host, std::uint16_t port,
                                                      std::shared_ptr<LocalRuntime> runtime,
                                                      Limits limits) {
  auto public_listener = bind_public(host, port);
  if (!public_listener) return std::unexpected(std::move(public_listener.error()));
  auto control_listener = bind_listener(kControlHost, 0);
  if (!control_listener) return std::unexpected(std::move(control_listener.error()));
  auto control_port = local_port(*control_listener);
  if (!control_port) return std::unexpected(std::move(control_port.error()));
  auto token = uuid_v4();
  if (!token) return std::unexpected(std::move(token.error()));
  for (const UniqueFd* socket : {&public_listener->socket, &*control_listener}) {
    if (auto set = set_nonblocking(*socket); !set) return std::unexpected(std::move(set.error()));
  }

  const HostRule hosts{bound_to_loopback(public_listener->socket), std::string(host)};
  auto in_flight = std::make_shared<InFlight>(limits.in_flight_bytes);
  ListenerSetup public_setup{
      {[hosts](const Request& request) { return screen_public(request, hosts); },
       [runtime](const Request& request) { return route_public(*runtime, request); }},
      limits,
      in_flight};
  Limits control_limits = limits;
  control_limits.connections = kMaxControlConnections;
  control_limits.workers = kMaxControlConnections;
  ListenerSetup control_setup{
      {[token = *token](const Request& request) { return screen_control(request, token); },
       [runtime](const Request& request) { return route_control(*runtime, request); }},
      control_limits,
      in_flight};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads;
  try {
    threads.emplace_back(accept_loop, std::move(public_listener->socket), stop, std::move(public_setup));
    threads.emplace_back(accept_loop, std::move(*control_listener), stop, std::move(control_setup));
  } catch (const std::system_error& error) {
    stop->store(true);
    for (std::thread& thread : threads) thread.join();
    return std::unexpected(LocalError::from_os(error.code().value()));
  }
  return Listeners(std::move(*token), std::move(threads), std::move(stop), public_listener->port,
                   *control_port);
}

Listeners::~Listeners() {
  if (stop_) stop_->store(true);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace norvane_local
