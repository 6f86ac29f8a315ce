// Execution views: what the API shows of an execution, built from the engine
// store's rows and latest checkpoint, and the conversions between the API's
// plain JSON and engine values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host-sqlite/store.hpp"
#include "engine/state/continuation.hpp"
#include "engine/state/value.hpp"
#include "error.hpp"

namespace norvane_local {

using nrx_host_sqlite::store::Store;
using nrx_state::continuation::Continuation;
using nrx_state::value::Value;

// Plain JSON to an engine value; never Undefined or a reference.
Value plain_to_value(const Json& plain);
// An engine value to plain JSON: Undefined, references, NaN and the
// infinities become null, -0 becomes 0.
Json value_to_plain(const Value& value);
// The arguments of a start: none without input, the elements of an array,
// else the one value.
std::vector<Value> argument_vector(const Json* input);
// The continuation's result as plain JSON, its references resolved through
// the heap where they can be.
std::optional<Json> continuation_result(const Continuation& continuation);
// Milliseconds since the Unix epoch as RFC 3339 UTC text.
std::string wake_at(std::int64_t ms);

// The API's status for the engine's status word.
std::string_view api_status_of(std::string_view engine_status);

// What an execution waits for: the continuation's pending wait, else the
// first pending event wait, else the first pending timer of the store.
std::optional<Json> execution_wait(const Continuation* continuation, Store& store,
                                   std::string_view execution_id);

// What the engine store holds of one execution.
struct ExecutionState {
  nrx_host_sqlite::store::ExecutionRow row;
  std::optional<Continuation> continuation;  // none without a checkpoint
  std::string_view status;                   // an api_status word
  std::optional<Json> wait;                  // only while waiting
};

// 404 "execution_not_found" when the store has no such execution.
std::expected<ExecutionState, LocalError> read_state(Store& store, std::string_view execution_id);

}  // namespace norvane_local
