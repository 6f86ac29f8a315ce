#include "views.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "engine/state/encode.hpp"
#include "engine/state/heap.hpp"
#include "ids.hpp"
#include "json_access.hpp"
#include "output.hpp"
#include "runtime.hpp"

namespace norvane_local {
namespace {

using nrx_state::continuation::ExecutionStatus;
using nrx_state::continuation::PendingOp;
using nrx_state::continuation::WaitKind;

constexpr std::string_view kUnknownProgram = "unknown";
constexpr std::string_view kErrorName = "Error";

Json object(std::initializer_list<std::pair<const std::string, Json>> members) {
  return Json(Json::Object(members));
}

Json event_wait(std::string_view name) { return object({{"event", Json(name)}, {"type", Json("event")}}); }

Json timer_wait(std::int64_t ms) { return object({{"type", Json("timer")}, {"wakeAt", Json(wake_at(ms))}}); }

Json child_wait(std::string_view child_id) {
  return object({{"executionId", Json(child_id)}, {"type", Json("child")}});
}

std::optional<Json> pending_wait_of(const Continuation& continuation) {
  if (!continuation.pending) return std::nullopt;
  const auto* wait = std::get_if<PendingOp::Wait>(&continuation.pending->data);
  if (wait == nullptr) return std::nullopt;
  if (const auto* timer = std::get_if<WaitKind::Timer>(&wait->kind.data)) {
    const auto ms = std::min<std::uint64_t>(timer->resume_at_ms, std::numeric_limits<std::int64_t>::max());
    return timer_wait(static_cast<std::int64_t>(ms));
  }
  if (const auto* event = std::get_if<WaitKind::Event>(&wait->kind.data)) {
    return event_wait(event->event_name);
  }
  return child_wait(std::get<WaitKind::Child>(wait->kind.data).child_execution_id);
}

// The text a failed execution shows: its result when that is a string.
std::string failure_message(const std::optional<Continuation>& continuation) {
  if (continuation && continuation->result) {
    if (const auto* text = continuation->result->get_if<Value::String>()) return *text;
  }
  return std::string(message::execution_failed);
}

Json stored_input(const RecordRow& record) {
  auto input = parse_json(record.input_json);
  return input ? std::move(*input) : Json();
}

Json execution_object(std::string_view id, const ExecutionState& state,
                      const std::optional<RecordRow>& record) {
  const auto& row = state.row;
  const std::string program_id = record ? record->program_id : std::string(kUnknownProgram);
  Json::Object o;
  o.emplace("artifactHash", Json(row.artifact_hash));
  o.emplace("attempt", Json(1));
  o.emplace("createdAt", Json(record ? record->created_at : now()));
  o.emplace("engineFormatVersion", Json(1));
  if (state.status == api_status::failed) {
    o.emplace("error",
              object({{"message", Json(failure_message(state.continuation))}, {"name", Json(kErrorName)}}));
  }
  o.emplace("id", Json(id));
  o.emplace("input", record ? stored_input(*record) : Json());
  o.emplace("programId", Json(program_id));
  o.emplace("programName", Json(program_id));
  o.emplace("programVersionId", Json(row.artifact_hash.empty() ? id : std::string_view(row.artifact_hash)));
  o.emplace("projectId", Json(kDefaultProject));
  if (state.status == api_status::completed && state.continuation) {
    if (auto result = continuation_result(*state.continuation)) o.emplace("result", std::move(*result));
  }
  o.emplace("status", Json(state.status));
  o.emplace("updatedAt", Json(record ? record->updated_at : now()));
  if (state.wait) o.emplace("wait", *state.wait);
  return Json(std::move(o));
}

std::string_view updated_at(const Json& execution) { return execution.object().at("updatedAt").string(); }

Json member_or_null(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr ? *found : Json();
}

}  // namespace

// Trees reach these conversions from the JSON readers or from values the
// engine can encode, both bounded in depth, so the recursion is too.
Value plain_to_value(const Json& plain) {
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
  return Value::null();
}

Json value_to_plain(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Null:
    case Value::Kind::Ref: return Json();
    case Value::Kind::Bool: return Json(*value.get_if<Value::Bool>());
    case Value::Kind::Number: {
      const double x = *value.get_if<Value::Number>();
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
      for (const auto& [key, member] : *value.get_if<Value::Object>()) {
        members.emplace(key, value_to_plain(member));
      }
      return Json(std::move(members));
    }
  }
  return Json();
}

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

std::optional<Json> continuation_result(const Continuation& continuation) {
  if (!continuation.result) return std::nullopt;
  auto exported = nrx_state::heap::export_value(continuation.heap, *continuation.result);
  // A result the heap cannot resolve is shown as it is, its references as null.
  return value_to_plain(exported ? *exported : *continuation.result);
}

std::string wake_at(std::int64_t ms) { return format_timestamp(ms); }

std::string_view api_status_of(std::string_view engine_status) {
  const auto status = nrx_state::continuation::parse_status(engine_status);
  if (!status) return api_status::running;
  switch (*status) {
    case ExecutionStatus::Suspended: return api_status::waiting;
    case ExecutionStatus::Completed: return api_status::completed;
    case ExecutionStatus::Failed: return api_status::failed;
    case ExecutionStatus::Cancelled: return api_status::cancelled;
    case ExecutionStatus::Runnable:
    case ExecutionStatus::Running: break;
  }
  return api_status::running;
}

std::optional<Json> execution_wait(const Continuation* continuation, Store& store,
                                   std::string_view execution_id) {
  if (continuation != nullptr) {
    if (auto wait = pending_wait_of(*continuation)) return wait;
  }
  // A concurrent group waits on several branches at once: the store's first
  // pending wait or timer stands for them. A failed query shows no wait.
  if (auto wait = store.pending_wait(execution_id); wait && *wait) return event_wait((*wait)->event_name);
  if (auto timer = store.pending_timer(execution_id); timer && *timer) {
    return timer_wait(std::max<std::int64_t>((*timer)->wake_at_ms, 0));
  }
  return std::nullopt;
}

std::expected<ExecutionState, LocalError> read_state(Store& store, std::string_view execution_id) {
  auto row = store.execution(execution_id);
  if (!row) return std::unexpected(store_error(std::move(row.error())));
  if (!*row) return std::unexpected(LocalError::execution_not_found(execution_id));
  auto checkpoint = store.checkpoint(execution_id);
  if (!checkpoint) return std::unexpected(store_error(std::move(checkpoint.error())));
  ExecutionState state{std::move(**row), std::nullopt, api_status::running, std::nullopt};
  if (*checkpoint) {
    auto decoded = nrx_state::encode::decode_continuation((*checkpoint)->body);
    if (!decoded) {
      return std::unexpected(LocalError::from_state(nrx_state::error::to_string(decoded.error())));
    }
    state.continuation = std::move(*decoded);
  }
  state.status = api_status_of(state.row.status);
  if (state.status == api_status::waiting) {
    state.wait = execution_wait(state.continuation ? &*state.continuation : nullptr, store, execution_id);
  }
  return state;
}

namespace {

// The execution object read through an open engine store connection.
std::expected<Json, LocalError> execution_on(Store& store, Locked<ProductDb>& product,
                                             std::string_view id) {
  auto state = read_state(store, id);
  if (!state) return std::unexpected(std::move(state.error()));
  const auto record = product.with([&](ProductDb& db) { return db.record(id); });
  return execution_object(id, *state, record);
}

}  // namespace

std::expected<Json, LocalError> LocalRuntime::execution_json(std::string_view id) {
  auto store = Store::open(db_path);
  if (!store) return std::unexpected(store_error(std::move(store.error())));
  return execution_on(*store, product, id);
}

std::expected<Json, LocalError> LocalRuntime::get_execution(std::string_view id) {
  auto execution = execution_json(id);
  if (!execution) return std::unexpected(std::move(execution.error()));
  return object({{"execution", std::move(*execution)}});
}

std::expected<Json, LocalError> LocalRuntime::list_executions() {
  // One connection serves the whole list; a store that cannot be opened fails
  // the list rather than leaving every execution out of it.
  auto store = Store::open(db_path);
  if (!store) return std::unexpected(store_error(std::move(store.error())));
  auto rows = store->executions();
  if (!rows) return std::unexpected(store_error(std::move(rows.error())));
  Json::Array executions;
  for (const nrx_host_sqlite::store::ExecutionRow& row : *rows) {
    // One that cannot be shown is left out rather than failing the list.
    if (auto execution = execution_on(*store, product, row.id)) {
      executions.push_back(std::move(*execution));
    }
  }
  std::stable_sort(executions.begin(), executions.end(),
                   [](const Json& a, const Json& b) { return updated_at(a) > updated_at(b); });
  return object({{"executions", Json(std::move(executions))}});
}

std::expected<Json, LocalError> LocalRuntime::result(std::string_view id) {
  auto execution = execution_json(id);
  if (!execution) return std::unexpected(std::move(execution.error()));
  return object({{"result", object({{"error", member_or_null(*execution, "error")},
                                    {"result", member_or_null(*execution, "result")},
                                    {"status", member_or_null(*execution, "status")}})}});
}

std::expected<void, LocalError> LocalRuntime::touch(std::string_view id) {
  const std::string time = now();
  return product.with([&](ProductDb& db) { return db.touch_record(id, time); });
}

}  // namespace norvane_local
