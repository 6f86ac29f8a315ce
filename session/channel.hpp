// An unbounded queue between threads: any number of senders, one receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

namespace norvane_session {

template <class T>
class Channel {
 public:
  struct Timeout {};
  struct Closed {};
  using Received = std::variant<T, Timeout, Closed>;

  // Never blocks. A value sent after close is dropped.
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(value));
    }
    changed_.notify_one();
  }

  // What the sending side calls when it sends nothing more; values already
  // queued are still received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // The next value, waiting at most `timeout`; Closed at once when nothing is
  // queued and the channel is closed.
  template <class Rep, class Period>
  Received receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); })) {
      return Timeout{};
    }
    if (queue_.empty()) return Closed{};
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;  // guards the two members below
  std::condition_variable changed_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace norvane_session
