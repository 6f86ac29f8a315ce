// The two TCP listeners. Each has one thread that accepts connections and
// reads their requests without blocking, and a pool of threads that answer
// complete requests, so a client that sends slowly or not at all holds a
// socket and its bytes, never a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "service_state.hpp"

namespace norvane_local {

// How often an accept loop reads its stop flag at the least.
inline constexpr std::chrono::milliseconds kAcceptTurn{10};
// Threads answering public requests at once, at most.
inline constexpr std::size_t kMaxPublicWorkers = 4096;
// Control connections held, and threads answering them, at most.
inline constexpr std::size_t kMaxControlConnections = 64;
// How long a thread that has answered a request waits for the next one
// before it ends.
inline constexpr std::chrono::seconds kIdleWorkerTime{30};

// What the server allows each client, and all of them together.
struct Limits {
  // From accept to the end of the head.
  std::chrono::milliseconds head_time{10'000};
  // To receive a body, or to send an answer: this much, and `per_mib` more
  // for each whole MiB of it, so a client must keep a minimum rate.
  std::chrono::milliseconds transfer_time{10'000};
  std::chrono::milliseconds per_mib{1'000};
  // Bytes of all requests being read or answered together; beyond them a
  // request is answered 503.
  std::uint64_t in_flight_bytes = 1ull << 30;
  // Public connections held at once, those being answered included; when
  // all are taken, the one accepted longest ago that is still being read
  // makes room for a new one.
  std::size_t connections = kMaxPublicWorkers;
  // Threads answering public requests at once; more requests wait their turn.
  std::size_t workers = kMaxPublicWorkers;

  // The defaults, with as many connections as the open-file limit allows.
  static Limits for_this_process();

  // Time allowed to move `bytes` of a body or an answer.
  std::chrono::milliseconds transfer_allowance(std::uint64_t bytes) const;
};

// The request bytes held by the whole service, bounded.
class InFlight {
 public:
  explicit InFlight(std::uint64_t limit) : limit_(limit) {}
  // False, taking nothing, when `bytes` more would pass the limit.
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes);

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// Bytes taken from an InFlight for one request, given back on destruction.
class Lease {
 public:
  explicit Lease(std::shared_ptr<InFlight> pool) : pool_(std::move(pool)) {}
  Lease(Lease&& other) noexcept
      : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (bytes_ > 0) pool_->give(bytes_);
  }

  bool grow(std::uint64_t bytes);

 private:
  std::shared_ptr<InFlight> pool_;
  std::uint64_t bytes_ = 0;
};

// One request to answer on its connection: read whole, or refused with the
// error to send.
struct Exchange {
  UniqueFd socket;
  std::expected<Request, LocalError> request;
  Lease lease;  // the request's bytes, held until it is answered
};

// What a listener does with requests: `screen` may refuse one from its head
// alone, before its body is read; `route` answers a whole request.
struct RequestHandler {
  std::function<std::optional<LocalError>(const Request&)> screen;
  std::function<Response(const Request&)> route;
};

// Answers exchanges on up to `workers` threads; more wait in a queue. A
// thread that finished takes the next exchange instead of ending, because
// making a thread costs more than answering a small request.
// Shared by an accept loop and the threads it starts; its mutex is taken
// alone, never under another lock.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(std::size_t workers, std::function<void(Exchange)> answer)
      : workers_(workers), answer_(std::move(answer)) {}

  void submit(Exchange exchange);
  // Exchanges queued or being answered.
  std::size_t held() const { return held_.load(); }

 private:
  static void work(std::shared_ptr<WorkerPool> pool);

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Exchange> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for an exchange
  std::atomic<std::size_t> held_{0};
  const std::size_t workers_;
  const std::function<void(Exchange)> answer_;
};

// What an accept loop needs besides its listener.
struct ListenerSetup {
  RequestHandler handler;
  Limits limits;  // its `connections` and `workers` are this listener's
  std::shared_ptr<InFlight> in_flight;  // shared by both listeners
};

// Accepts connections and reads their requests until `stop` is set; closes
// the listener, and the connections still being read, when it ends.
void accept_loop(UniqueFd listener, std::shared_ptr<const std::atomic<bool>> stop, ListenerSetup setup);

// A listening socket on (host, port): the first of the host's addresses that
// binds; otherwise the error of the last attempt.
std::expected<UniqueFd, LocalError> bind_listener(std::string_view host, std::uint16_t port);

// Binds (host, port), moving to the next port while the address is in use;
// port 0 never moves, and 65535 in use fails with the system's error.
struct Bound {
  UniqueFd socket;
  std::uint16_t port;
};
std::expected<Bound, LocalError> bind_public(std::string_view host, std::uint16_t first_port);

// Whether the socket is bound to a loopback address.
bool bound_to_loopback(const UniqueFd& socket);

class Listeners {
 public:
  static std::expected<Listeners, LocalError> spawn(std::string_view host, std::uint16_t port,
                                                    std::shared_ptr<LocalRuntime> runtime,
                                                    Limits limits = Limits::for_this_process());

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
