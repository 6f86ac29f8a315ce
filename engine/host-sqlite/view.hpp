// An execution as it stands in the engine store, for those who show it: its
// status, what it waits for and its result, read from its row and its latest
// checkpoint. Nothing is driven or written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/host-sqlite/store.hpp"
#include "engine/host/host.hpp"
#include "engine/state/continuation.hpp"
#include "engine/state/value.hpp"

namespace nrx_host_sqlite::view {

using nrx_host::HostError;
using nrx_state::continuation::ExecutionStatus;
using nrx_state::value::Value;

// What a suspended execution waits for.
struct Wait {
  enum class Kind : std::uint8_t { Event, Timer, Child };
  Kind kind = Kind::Event;
  std::string event_name;          // Event
  std::int64_t wake_at_ms = 0;     // Timer: milliseconds since the Unix epoch, never negative
  std::string child_execution_id;  // Child
};

struct ExecutionView {
  store::ExecutionRow row;
  // The row's status; none for a word the engine never writes.
  std::optional<ExecutionStatus> status;
  // The latest checkpoint's result, its references resolved through the heap
  // where they can be (unresolved ones stay references); none without one.
  std::optional<Value> result;
  // Only while suspended: the pending wait of the latest checkpoint; else, as
  // when a concurrent group waits on several branches, the execution's first
  // pending event wait by id, else its first pending timer by branch. An
  // execution whose checkpoint waits for a timer at time 0 (a yield) is
  // shown running, with no wait: the driver delivers that timer at once.
  std::optional<Wait> wait;
};

// None when the store has no such execution. A checkpoint that cannot be
// decoded is an error; a failing wait or timer lookup only leaves `wait` empty.
std::expected<std::optional<ExecutionView>, HostError> read_execution(store::Store& store,
                                                                      std::string_view execution_id);

}  // namespace nrx_host_sqlite::view
