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

// Counts the connections being served; shared by an accept loop and the
// threads it starts. Its mutex is taken alone, never under another lock.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}

  // Takes a slot, waiting at most `timeout` for one to be free.
  bool acquire(std::chrono::milliseconds timeout);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t active_ = 0;
  const std::size_t limit_;
};

using Handler = std::function<void(Socket)>;

// Accepts connections until `stop` is set, each served on its own thread by
// `handler`; closes the listener when it ends.
void accept_loop(Socket listener, std::shared_ptr<const std::atomic<bool>> stop,
                 std::shared_ptr<const Handler> handler, std::shared_ptr<ConnectionSlots> slots);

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
