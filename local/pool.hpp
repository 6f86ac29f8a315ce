// Connections kept open between requests, so that a request neither opens,
// configures nor prepares anything: any thread takes one, uses it alone and
// gives it back when its lease ends.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace norvane_local {

template <class T>
class Pool {
 public:
  using Opener = std::function<std::expected<T, LocalError>()>;

  // One item, the taker's alone until the lease ends and gives it back.
  class Lease {
   public:
    Lease(Pool& pool, T item) : pool_(&pool), item_(std::move(item)) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), item_(std::exchange(other.item_, std::nullopt)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (item_) pool_->give_back(std::move(*item_));
    }

    T& operator*() { return *item_; }
    T* operator->() { return &*item_; }
    // Lends the item out of the lease (to an owner that needs it by value);
    // `hold` puts it back, and without it the item is closed with its owner.
    T release() { return std::move(*std::exchange(item_, std::nullopt)); }
    void hold(T item) { item_.emplace(std::move(item)); }

   private:
    Pool* pool_;
    std::optional<T> item_;
  };

  // Keeps at most `max_idle` items between leases and closes the rest.
  Pool(Opener open, std::size_t max_idle) : open_(std::move(open)), max_idle_(max_idle) {}

  // An idle item, or a new one.
  std::expected<Lease, LocalError> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        Lease lease(*this, std::move(idle_.back()));
        idle_.pop_back();
        return lease;
      }
    }
    auto opened = open_();
    if (!opened) return std::unexpected(std::move(opened.error()));
    return Lease(*this, std::move(*opened));
  }

  // Runs `use` on a taken item; `use` returns std::expected<_, LocalError>,
  // which carries the failure to open one too.
  template <class Use>
  std::invoke_result_t<Use&, T&> with(Use&& use) {
    auto lease = take();
    if (!lease) return std::unexpected(std::move(lease.error()));
    return use(**lease);
  }

  // Beyond `max_idle`, the item is closed with the parameter, once the lock
  // is released.
  void give_back(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(item));
  }

 private:
  const Opener open_;
  const std::size_t max_idle_;
  std::mutex mutex_;  // guards idle_; taken alone
  std::vector<T> idle_;
};

}  // namespace norvane_local
