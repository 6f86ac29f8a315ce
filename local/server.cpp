#include "server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ids.hpp"
#include "routes.hpp"

namespace norvane_local {
namespace {

constexpr std::string_view kControlHost = "127.0.0.1";
// Descriptors kept back from connections for SQLite files and the rest.
constexpr rlim_t kReservedFiles = 256;

// Public connections the open-file limit allows.
std::size_t public_connection_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxPublicConnections;
  }
  const rlim_t usable =
      limit.rlim_cur > 2 * kReservedFiles ? limit.rlim_cur - kReservedFiles : limit.rlim_cur / 2;
  return static_cast<std::size_t>(std::min<rlim_t>(usable, kMaxPublicConnections));
}

// A listening socket on one address, or the errno of the failure.
std::expected<Socket, int> listen_on(const addrinfo& address) {
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (!socket.valid()) return std::unexpected(errno);
  // Lets a restarted service take its port back from connections in
  // TIME_WAIT; a port another process listens on still counts as in use.
  const int on = 1;
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(errno);
  }
  if (::bind(socket.fd(), address.ai_addr, address.ai_addrlen) != 0) return std::unexpected(errno);
  if (::listen(socket.fd(), SOMAXCONN) != 0) return std::unexpected(errno);
  return socket;
}

// Like `bind_listener`, keeping the errno so that "in use" can be told apart.
struct BindFailure {
  LocalError error;
  bool in_use;
};

std::expected<Socket, BindFailure> try_bind(std::string_view host, std::uint16_t port) {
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

std::expected<std::uint16_t, LocalError> local_port(const Socket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(LocalError::from_os(errno));
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::expected<void, LocalError> set_nonblocking(const Socket& socket) {
  const int flags = fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(LocalError::from_os(errno));
  }
  return {};
}

}  // namespace

bool ConnectionPool::reserve(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!freed_.wait_for(lock, timeout, [&] { return active_ < limit_; })) return false;
  ++active_;
  return true;
}

void ConnectionPool::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --active_;
  }
  freed_.notify_one();
}

void ConnectionPool::serve(Socket connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      Idle* idle = idle_.back();
      idle_.pop_back();
      idle->next = std::move(connection);
      idle->wake.notify_one();
      return;
    }
  }
  try {
    std::thread(work, shared_from_this(), std::move(connection)).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the connection is closed unanswered.
    release();
  }
}

void ConnectionPool::work(std::shared_ptr<ConnectionPool> pool, Socket first) {
  Idle self;
  Socket connection = std::move(first);
  for (;;) {
    (*pool->handler_)(std::move(connection));
    std::unique_lock<std::mutex> lock(pool->mutex_);
    --pool->active_;
    pool->freed_.notify_one();
    pool->idle_.push_back(&self);
    if (!self.wake.wait_for(lock, kIdleWorkerTime, [&] { return self.next.has_value(); })) {
      std::erase(pool->idle_, &self);
      return;
    }
    connection = std::move(*self.next);
    self.next.reset();
  }
}

void accept_loop(Socket listener, std::shared_ptr<const std::atomic<bool>> stop,
                 std::shared_ptr<ConnectionPool> pool) {
  bool reserved = false;
  while (!stop->load()) {
    // With no room, new connections wait in the backlog.
    if (!reserved && !(reserved = pool->reserve(kAcceptTurn))) continue;
    // Waiting in poll() rather than sleeping accepts a connection at once.
    pollfd ready{listener.fd(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kAcceptTurn.count())) <= 0) continue;
    Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (stop->load()) break;
      // Out of descriptors and the like: pause instead of spinning.
      std::this_thread::sleep_for(kAcceptTurn);
      continue;
    }
    pool->serve(std::move(connection));
    reserved = false;
  }
  if (reserved) pool->release();
}

std::expected<Socket, LocalError> bind_listener(std::string_view host, std::uint16_t port) {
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

std::expected<Listeners, LocalError> Listeners::spawn(std::string_view host, std::uint16_t port,
                                                      std::shared_ptr<LocalRuntime> runtime) {
  auto public_listener = bind_public(host, port);
  if (!public_listener) return std::unexpected(std::move(public_listener.error()));
  auto control_listener = bind_listener(kControlHost, 0);
  if (!control_listener) return std::unexpected(std::move(control_listener.error()));
  auto control_port = local_port(*control_listener);
  if (!control_port) return std::unexpected(std::move(control_port.error()));
  auto token = uuid_v4();
  if (!token) return std::unexpected(std::move(token.error()));
  for (const Socket* socket : {&public_listener->socket, &*control_listener}) {
    if (auto set = set_nonblocking(*socket); !set) return std::unexpected(std::move(set.error()));
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto public_handler = std::make_shared<const Handler>(
      [runtime](Socket socket) { handle_public(std::move(socket), *runtime); });
  auto control_handler = std::make_shared<const Handler>(
      [runtime, token = *token](Socket socket) {
        handle_control(std::move(socket), *runtime, token);
      });
  std::vector<std::thread> threads;
  try {
    threads.emplace_back(
        accept_loop, std::move(public_listener->socket), stop,
        std::make_shared<ConnectionPool>(public_connection_limit(), std::move(public_handler)));
    threads.emplace_back(
        accept_loop, std::move(*control_listener), stop,
        std::make_shared<ConnectionPool>(kMaxControlConnections, std::move(control_handler)));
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
