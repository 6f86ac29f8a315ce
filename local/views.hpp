// Execution views: what the API shows of an execution, built from the
// engine's view of it and the product record, and the conversions between the
// API's plain JSON and engine values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host-sqlite/store.hpp"
#include "engine/host-sqlite/view.hpp"
#include "engine/state/value.hpp"
#include "error.hpp"
#include "product_db.hpp"

namespace norvane_local {

using nrx_host_sqlite::store::Store;
using nrx_state::value::Value;

// Plain JSON to an engine value; never Undefined or a reference.
Value plain_to_value(const Json& plain);
// An engine value to plain JSON: Undefined, references, NaN and the
// infinities become null, -0 becomes 0.
Json value_to_plain(const Value& value);
// The arguments of a start: none without input, the elements of an array,
// else the one value.
std::vector<Value> argument_vector(const Json* input);
// Milliseconds since the Unix epoch as RFC 3339 UTC text.
std::string wake_at(std::int64_t ms);

// The API's status for the engine's status word.
std::string_view api_status_of(std::string_view engine_status);

// The wait object of what an execution waits for.
Json wait_object(const nrx_host_sqlite::view::Wait& wait);

// What the engine store holds of one execution, with the API's status word.
struct ExecutionState {
  nrx_host_sqlite::view::ExecutionView view;
  std::string_view status;  // an api_status word
};

// 404 "execution_not_found" when the store has no such execution.
std::expected<ExecutionState, LocalError> read_state(Store& store, std::string_view execution_id);

// One execution as the service shows it: the engine's state and the product
// record of its start (none for a child, or an id never started here).
struct ExecutionShown {
  ExecutionState state;
  std::optional<RecordRow> record;

  std::string_view program_id() const;
};

// The execution object.
Json execution_object(std::string_view id, const ExecutionShown& shown);

}  // namespace norvane_local
