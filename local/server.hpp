// The two TCP listeners, their accept threads and one thread per connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "http.hpp"
#include "runtime.hpp"

namespace norvane_local {

// How often an accept loop reads its stop flag at the least.
inline constexpr std::chrono::milliseconds kAcceptTurn{10};
// Connections served at once on the public listener, at most; the open-file
// limit may lower it. The rest wait in the listen backlog.
inline constexpr std::size_t kMaxPublicConnections = 4096;
inline constexpr std::size_t kMaxControlConnections = 64;

using Handler = std::function<void(Socket)>;

// How long a thread that has served a connection waits for the next one
// before it ends.
inline constexpr std::chrono::seconds kIdleWorkerTime{30};

// Serves each connection on a thread of its own, from accept to close, and
// bounds how many are served at once. A thread that finished a connection
// takes the next one instead of ending, because making a thread (its stack
// mapped and unmapped) costs more than serving a small request.
// Shared by an accept loop and the threads it starts; its mutex is taken
// alone, never under another lock.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::size_t limit, std::shared_ptr<const Handler> handler)
      : limit_(limit), handler_(std::move(handler)) {}

  // Reserves room for one more connection, waiting at most `timeout`.
  bool reserve(std::chrono::milliseconds timeout);
  // Serves a connection in the room reserved for it.
  void serve(Socket connection);
  // Gives back room reserved but not used.
  void release();

 private:
  // A thread waiting for its next connection.
  struct Idle {
    std::optional<Socket> next;
    std::condition_variable wake;
  };

  static void work(std::shared_ptr<ConnectionPool> pool, Socket first);

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Idle*> idle_;  // most recently idle last
  std::size_t active_ = 0;   // connections reserved or being served
  const std::size_t limit_;
  const std::shared_ptr<const Handler> handler_;
};

// Accepts connections until `stop` is set, each served by `pool`; closes the
// listener when it ends.
void accept_loop(Socket listener, std::shared_ptr<const std::atomic<bool>> stop,
                 std::shared_ptr<ConnectionPool> pool);

// A listening socket on (host, port): the first of the host's addresses that
// binds; otherwise the error of the last attempt.
std::expected<Socket, LocalError> bind_listener(std::string_view host, std::uint16_t port);

// Binds (host, port), moving to the next port while the address is in use;
// port 0 never moves, and 65535 in use fails with the system's error.
struct Bound {
  Socket socket;
  std::uint16_t port;
};
std::expected<Bound, LocalError> bind_public(std::string_view host, std::uint16_t first_port);

class Listeners {
 public:
  static std::expected<Listeners, LocalError> spawn(std::string_view host, std::uint16_t port,
                                                    std::shared_ptr<LocalRuntime> runtime);

  Listeners(Listeners&&) = default;
  Listeners& operator=(Listeners&&) = delete;
  // Sets the stop flag and joins both accept threads.
  ~Listeners();

  const std::string& control_token() const { return control_token_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  bool stopped() const { return stop_->load(); }

 private:
  Listeners(std::string token, std::vector<std::thread> threads,
            std::shared_ptr<std::atomic<bool>> stop, std::uint16_t port,
            std::uint16_t control_port)
      : control_token_(std::move(token)),
        threads_(std::move(threads)),
        stop_(std::move(stop)),
        port_(port),
        control_port_(control_port) {}

  std::string control_token_;
  std::vector<std::thread> threads_;  // public first, then control
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint16_t port_;
  std::uint16_t control_port_;
};

}  // namespace norvane_local
