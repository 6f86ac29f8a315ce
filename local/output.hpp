// The one writer of standard output after start-up: whole JSON lines under
// one lock, so lines from different threads never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "engine/state/json.hpp"

namespace norvane_local {

using nrx_state::json::Json;

class OutputSink {
 public:
  explicit OutputSink(int fd) : fd_(fd) {}

  // Holding a Lock keeps every other line out; start-up holds one from before
  // the listeners start until the ready line is written.
  class Lock {
   public:
    explicit Lock(OutputSink& sink) : sink_(sink), guard_(sink.mutex_) {}
    // Writes the value's compact text and "\n"; a failed write is dropped, so
    // the service keeps running when nobody reads its output.
    void write_line(const Json& value);

   private:
    OutputSink& sink_;
    std::lock_guard<std::mutex> guard_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  int fd_;
};

// Prints one event line per call; copies share the sink.
class Emitter {
 public:
  explicit Emitter(std::shared_ptr<OutputSink> sink) : sink_(std::move(sink)) {}

  void operator()(const Json& value) const { sink_->lock().write_line(value); }

 private:
  std::shared_ptr<OutputSink> sink_;
};

}  // namespace norvane_local
