/*
 * Builds the API's JSON picture of an execution from two sources: the engine store's view (status,
 * result, wait) and the product database's record of its start (program, input, times).
 * LocalRuntime methods take a store connection from its pool, read the state with read_state and
 * then the record through the product pool, and hand both to execution_object as an
 * ExecutionShown. get_execution, result and list_executions each wrap that object in their own
 * envelope. The file also converts between plain JSON and engine Values, and maps engine status
 * words onto the API's words.
 */
#include "views.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ids.hpp"
#include "json_access.hpp"
#include "output.hpp"
#include "service_state.hpp"

namespace norvane_local {
namespace {

using nrx_host_sqlite::view::Wait;
using nrx_state::continuation::ExecutionStatus;

// Program id shown when the execution has no product record.
constexpr std::string_view kUnknownProgram = "unknown";
constexpr std::string_view kErrorName = "Error";

// Shorthand for a JSON object built from a brace list of key/value pairs.
Json object(std::initializer_list<std::pair<const std::string, Json>> members) {
  return Json(Json::Object(members));
}

// The text a failed execution shows: its result when that is a string.
std::string failure_message(const std::optional<Value>& result) {
  // A missing result, or one that is not a string (a number, an object), falls back to the stock
  // message, which the tests show as "Execution failed.".
  if (result) {
    if (const auto* text = result->get_if<Value::String>()) return *text;
  }
  return std::string(message::execution_failed);
}

// The record keeps its input as JSON text. Text that does not parse shows as null rather than
// failing the view, as the tests check for a record whose input is "not json".
Json stored_input(const RecordRow& record) {
  auto input = parse_json(record.input_json);
  return input ? std::move(*input) : Json();
}

// Sort key for the list. Every object execution_object builds has a string updatedAt, so the
// lookup always finds one. Comparing these as text gives time order only while all share one
// fixed-width format.
std::string_view updated_at(const Json& execution) { return execution.object().at("updatedAt").string(); }

// Copies a member out, or null when it is absent, so the result envelope always carries all three
// keys.
Json member_or_null(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr ? *found : Json();
}

// The execution read through an engine store connection.
std::expected<ExecutionShown, LocalError> shown_on(Store& store, Pool<ProductDb>& product,
                                                   std::string_view id) {
  // The engine state is read first, so an id unknown to the store fails with 404 before the
  // product database is asked. A failing record lookup, such as a missing table, fails the view
  // with that error. A missing row only leaves the record empty.
  auto state = read_state(store, id);
  if (!state) return std::unexpected(std::move(state.error()));
  auto record = product.with([&](ProductDb& db) { return db.record(id); });
  if (!record) return std::unexpected(std::move(record.error()));
  return ExecutionShown{std::move(*state), std::move(*record)};
}

}  // namespace

// Trees reach these conversions from the JSON readers or from values the
// engine can encode, both bounded in depth, so the recursion is too.
Value plain_to_value(const Json& plain) {
  // Maps each JSON kind onto the Value of the same kind, recursing into arrays and objects, so the
  // result never holds Undefined or Ref.
  switch (plain.kind()) {
    case Json::Kind::Null: return Value::null();
    case Json::Kind::Bool: return Value::boolean(plain.bool_value());
    case Json::Kind::Number: return Value::number(plain.number());
    case Json::Kind::String: return Value::string(plain.string());
    case Json::Kind::Array: {
      Value::Array elements;
      elements.reserve(plain.array().size());
      for (const Json& element : plain.array()) elements.push_back(plain_to_value(element));
      return Value::array(std::move(elements));
    }
    case Json::Kind::Object: {
      Value::Object members;
      for (const auto& [key, member] : plain.object()) members.emplace(key, plain_to_value(member));
      return Value::object(std::move(members));
    }
  }
  // Reached only if kind() returns a value outside the listed cases; null is the fallback.
  return Value::null();
}

Json value_to_plain(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Null:
    // These have no JSON form and become null. Inside an array they stay in place as null
    // elements: [null, undefined, 2] gives [null,null,2].
    case Value::Kind::Ref: return Json();
    case Value::Kind::Bool: return Json(*value.get_if<Value::Bool>());
    case Value::Kind::Number: {
      const double x = *value.get_if<Value::Number>();
      // NaN and both infinities have no JSON number form, so they become null.
      if (!std::isfinite(x)) return Json();
      // Adding +0 turns -0 into 0; every other number stays as it is.
      return Json(x + 0.0);
    }
    case Value::Kind::String: return Json(*value.get_if<Value::String>());
    case Value::Kind::Array: {
      Json::Array elements;
      elements.reserve(value.get_if<Value::Array>()->size());
      for (const Value& element : *value.get_if<Value::Array>()) elements.push_back(value_to_plain(element));
      return Json(std::move(elements));
    }
    case Value::Kind::Object: {
      Json::Object members;
      // Keys are copied as they are. The output order is the Json::Object's, which the tests show
      // as byte order ("B" before "a" before "b").
      for (const auto& [key, member] : *value.get_if<Value::Object>()) {
        members.emplace(key, value_to_plain(member));
      }
      return Json(std::move(members));
    }
  }
  return Json();
}

// A JSON null is one argument (null), not none; only a missing input gives none. An array is
// spread one level only, so [[1]] gives the single argument [1].
std::vector<Value> argument_vector(const Json* input) {
  std::vector<Value> args;
  if (input == nullptr) return args;
  if (!input->is_array()) {
    args.push_back(plain_to_value(*input));
    return args;
  }
  args.reserve(input->array().size());
  for (const Json& element : input->array()) args.push_back(plain_to_value(element));
  return args;
}

// Formatting is left to format_timestamp. Per the tests, counts beyond the four-digit-year range,
// including both int64 extremes, come out as the epoch rather than failing.
std::string wake_at(std::int64_t ms) { return format_timestamp(ms); }

std::string_view api_status_of(std::string_view engine_status) {
  // A word that does not parse, including one in the wrong case such as "Suspended", or an empty
  // one, reads as running rather than failing.
  const auto status = nrx_state::continuation::parse_status(engine_status);
  if (!status) return api_status::running;
  switch (*status) {
    // Suspended is the only engine state shown as waiting. Runnable and Running both fall through
    // to running.
    case ExecutionStatus::Suspended: return api_status::waiting;
    case ExecutionStatus::Completed: return api_status::completed;
    case ExecutionStatus::Failed: return api_status::failed;
    case ExecutionStatus::Cancelled: return api_status::cancelled;
    case ExecutionStatus::Runnable:
    case ExecutionStatus::Running: break;
  }
  return api_status::running;
}

Json wait_object(const Wait& wait) {
  switch (wait.kind) {
    case Wait::Kind::Event:
      return object({{"event", Json(wait.event_name)}, {"type", Json("event")}});
    case Wait::Kind::Timer:
      return object({{"type", Json("timer")}, {"wakeAt", Json(wake_at(wait.wake_at_ms))}});
    case Wait::Kind::Child:
      return object({{"executionId", Json(wait.child_execution_id)}, {"type", Json("child")}});
  }
  std::unreachable();
}

std::expected<ExecutionState, LocalError> read_state(Store& store, std::string_view execution_id) {
  // The read yields an error, an empty result for an unknown id, or the view. Host errors pass on
  // as their display text, and the empty case becomes the 404 not-found error.
  auto view = nrx_host_sqlite::view::read_execution(store, execution_id);
  if (!view) return std::unexpected(LocalError::from_host(view.error().display()));
  if (!*view) return std::unexpected(LocalError::execution_not_found(execution_id));
  // api_status_of returns only api_status words, never a view into the row's text, so moving the
  // view below does not affect the status.
  const std::string_view status = api_status_of((*view)->row.status);
  return ExecutionState{std::move(**view), status};
}

std::string_view ExecutionShown::program_id() const {
  // "unknown" when no record was found.
  return record ? std::string_view(record->program_id) : kUnknownProgram;
}

// Members are added in key order, with attempt and engineFormatVersion fixed at 1. Without a
// record, createdAt and updatedAt are the time of this call, so a record-less execution sorts as
// the newest in a list.
Json execution_object(std::string_view id, const ExecutionShown& shown) {
  const ExecutionState& state = shown.state;
  const auto& row = state.view.row;
  const std::optional<RecordRow>& record = shown.record;
  Json::Object o;
  o.emplace("artifactHash", Json(row.artifact_hash));
  o.emplace("attempt", Json(1));
  o.emplace("createdAt", Json(record ? record->created_at : now()));
  o.emplace("engineFormatVersion", Json(1));
  // error appears only for a failed execution. Its message is the result when that is a string,
  // else the stock text.
  if (state.status == api_status::failed) {
    o.emplace("error",
              object({{"message", Json(failure_message(state.view.result))}, {"name", Json(kErrorName)}}));
  }
  o.emplace("id", Json(id));
  o.emplace("input", record ? stored_input(*record) : Json());
  o.emplace("programId", Json(shown.program_id()));
  o.emplace("programName", Json(shown.program_id()));
  // The artifact hash, or the execution id when the hash is empty; the tests' execution "t", which
  // has no hash, shows "t".
  o.emplace("programVersionId", Json(row.artifact_hash.empty() ? id : std::string_view(row.artifact_hash)));
  o.emplace("projectId", Json(kDefaultProject));
  // result is added only for a completed execution that has one. A completed execution without a
  // result leaves the key out, and result() then reports null.
  if (state.status == api_status::completed && state.view.result) {
    o.emplace("result", value_to_plain(*state.view.result));
  }
  o.emplace("status", Json(state.status));
  o.emplace("updatedAt", Json(record ? record->updated_at : now()));
  // wait appears only for a waiting execution with a recorded wait; a suspended execution without
  // one shows no wait.
  if (state.status == api_status::waiting && state.view.wait) {
    o.emplace("wait", wait_object(*state.view.wait));
  }
  return Json(std::move(o));
}

std::expected<ExecutionShown, LocalError> LocalRuntime::execution(std::string_view id) {
  // The store connection is held only while shown_on reads the state and the record; the record
  // itself comes through the separate product pool.
  return stores.with([&](Store& store) { return shown_on(store, product, id); });
}

std::expected<Json, LocalError> LocalRuntime::execution_json(std::string_view id) {
  auto shown = execution(id);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return execution_object(id, *shown);
}

std::expected<Json, LocalError> LocalRuntime::get_execution(std::string_view id) {
  auto execution = execution_json(id);
  if (!execution) return std::unexpected(std::move(execution.error()));
  // The single-execution envelope: {"execution": ...}.
  return object({{"execution", std::move(*execution)}});
}

std::expected<Json, LocalError> LocalRuntime::list_executions() {
  // One connection serves the whole list; a store that cannot be opened fails
  // the list rather than leaving every execution out of it.
  auto store = stores.take();
  if (!store) return std::unexpected(std::move(store.error()));
  // Every engine row is listed, including executions with no product record.
  auto rows = (*store)->executions();
  if (!rows) return std::unexpected(store_error(std::move(rows.error())));
  Json::Array executions;
  for (const nrx_host_sqlite::store::ExecutionRow& row : *rows) {
    // One that cannot be shown is left out rather than failing the list.
    if (auto shown = shown_on(**store, product, row.id)) {
      executions.push_back(execution_object(row.id, *shown));
    }
  }
  // Newest updatedAt first; stable_sort keeps the store's order among equal times.
  std::stable_sort(executions.begin(), executions.end(),
                   [](const Json& a, const Json& b) { return updated_at(a) > updated_at(b); });
  return object({{"executions", Json(std::move(executions))}});
}

std::expected<Json, LocalError> LocalRuntime::result(std::string_view id) {
  auto execution = execution_json(id);
  if (!execution) return std::unexpected(std::move(execution.error()));
  // Only error, result and status are exposed, each null when the execution object lacks it.
  return object({{"result", object({{"error", member_or_null(*execution, "error")},
                                    {"result", member_or_null(*execution, "result")},
                                    {"status", member_or_null(*execution, "status")}})}});
}

std::expected<void, LocalError> LocalRuntime::touch(std::string_view id) {
  // The time is taken before the database call, so the whole update uses one timestamp. Per the
  // tests, touching an id that has no record still succeeds.
  const std::string time = now();
  return product.with([&](ProductDb& db) { return db.touch_record(id, time); });
}

}  // namespace norvane_local
