// The one writer of standard output after start-up: whole JSON lines under
// one lock, so lines from different threads never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string>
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
    // Writes a line already made, its "\n" included.
    void write_text(std::string_view line);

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

  // The line is made before the sink is locked, which is held only to write it.
  void operator()(const Json& value) const;
  // A line already made, its "\n" included.
  void text(std::string_view line) const { sink_->lock().write_text(line); }

 private:
  std::shared_ptr<OutputSink> sink_;
};

// The statuses of the execution object. The closing event lines are named
// after the status an execution ended in.
namespace api_status {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace api_status

// The kinds of event line.
namespace event_type {
inline constexpr std::string_view started = "started";
inline constexpr std::string_view resumed = "resumed";
inline constexpr std::string_view effect = "effect";
inline constexpr std::string_view waiting = api_status::waiting;
inline constexpr std::string_view completed = api_status::completed;
inline constexpr std::string_view failed = api_status::failed;
inline constexpr std::string_view cancelled = api_status::cancelled;
}  // namespace event_type

// {"execution": …, "type": …}
Json event_line(std::string_view type, Json execution);
// The effect line: the event line of an effect with its key as "name".
Json effect_line(std::string_view execution_id, std::string_view program_id, std::string_view key);
// The effect line's text with its "\n", written directly: the same bytes as
// the compact text of `effect_line`.
std::string effect_line_text(std::string_view execution_id, std::string_view program_id,
                             std::string_view key);
// The reduced execution object of the started, resumed and effect lines.
Json running_execution(std::string_view execution_id, std::string_view program_id);

}  // namespace norvane_local
