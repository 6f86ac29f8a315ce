// Start, events and cancellation: each drives the engine to the end of its
// drive, on the request's own thread, before it answers.
#include <utility>

#include "engine/host-sqlite/driver.hpp"
#include "engine/state/heap.hpp"
#include "ids.hpp"
#include "json_access.hpp"
#include "resume.hpp"
#include "service_state.hpp"
#include "views.hpp"

namespace norvane_local {
namespace {

namespace driver = nrx_host_sqlite::runtime;
using nrx_host::HostError;
using nrx_host_sqlite::runtime::RunResult;

constexpr std::string_view kExecutionIdPrefix = "exec_local_";

// The host settings of one operation; every other host field keeps the value
// it was opened with.
struct DriveSettings {
  bool payload_armed = false;
  std::optional<Value> supplied_payload;
  std::optional<std::string> supplied_event;
  bool cancel_requested = false;
};

void configure(SqliteHost& host, DriveSettings settings, ChildArtifacts children) {
  host.payload_armed = settings.payload_armed;
  host.supplied_payload = std::move(settings.supplied_payload);
  host.supplied_event = std::move(settings.supplied_event);
  host.cancel_requested = settings.cancel_requested;
  host.child_programs = std::move(children);
}

// A drive that ended in a host error is an error of the request. Every end of
// the execution itself, a failure included, is stored, and the reply shows it.
std::expected<void, LocalError> settle(std::expected<RunResult, HostError> run) {
  if (!run) return std::unexpected(LocalError::from_host(run.error().display()));
  return {};
}

// Runs `drive` with a host for `id` under the drive lock of the execution's
// root. The host is made on a kept connection, which goes back to its pool
// once the drive is over, before the lock is released.
template <class Drive>
std::expected<void, LocalError> with_drive_lock(LocalRuntime& runtime, std::string_view id, Drive drive) {
  auto store = runtime.stores.take();
  if (!store) return std::unexpected(std::move(store.error()));
  auto root = driver::root_execution(**store, id);
  if (!root) return std::unexpected(LocalError::from_host(root.error().display()));
  const std::shared_ptr<std::mutex> lock = runtime.drive_lock(*root);
  std::lock_guard<std::mutex> held(*lock);
  SqliteHost host = SqliteHost::on(store->release(), id);
  host.cancel_asked = [&runtime](std::string_view execution_id) { return runtime.cancels.asked(execution_id); };
  auto driven = drive(host);
  store->hold(std::move(host.store));
  return driven;
}

Json execution_reply(Json execution) { return Json(Json::Object{{"execution", std::move(execution)}}); }

// After a drive: renew the record's time, show the execution, print its
// closing line.
std::expected<Json, LocalError> after_drive(LocalRuntime& runtime, std::string_view id,
                                            bool waiting_allowed) {
  if (auto touched = runtime.touch(id); !touched) return std::unexpected(std::move(touched.error()));
  auto shown = runtime.execution(id);
  if (!shown) return std::unexpected(std::move(shown.error()));
  Json execution = execution_object(id, *shown);
  runtime.emit_terminal(shown->state.status, execution, waiting_allowed);
  return execution_reply(std::move(execution));
}

// Whether the execution takes the event `name`.
std::expected<void, LocalError> check_awaits(std::string_view id, std::string_view name,
                                             const ExecutionState& state) {
  const auto& wait = state.view.wait;
  if (state.status == api_status::waiting && wait && wait->kind == nrx_host_sqlite::view::Wait::Kind::Event) {
    if (wait->event_name == name) return {};
    return std::unexpected(LocalError::event_mismatch(id, wait->event_name));
  }
  return std::unexpected(LocalError::execution_not_waiting(id));
}

// A value from the body that the engine is to hold must cross into it: no
// deeper than what crosses a host boundary.
std::expected<void, LocalError> check_nesting(const Json* value, std::string_view what) {
  if (value == nullptr || nesting(*value) <= nrx_state::heap::kMaxExportDepth) return {};
  return std::unexpected(LocalError::too_deep(what, nrx_state::heap::kMaxExportDepth));
}

enum class CancelStep : bool { Drive, AlreadyCancelled };

std::expected<CancelStep, LocalError> cancel_step(std::string_view id, std::string_view status) {
  if (status == api_status::cancelled) return CancelStep::AlreadyCancelled;
  if (status == api_status::completed || status == api_status::failed) {
    return std::unexpected(LocalError::execution_not_cancellable(id, status));
  }
  return CancelStep::Drive;
}

}  // namespace

std::shared_ptr<std::mutex> LocalRuntime::drive_lock(std::string_view root_id) {
  return drives.with([&](DriveLocks& locks) {
    auto it = locks.find(root_id);
    if (it == locks.end()) it = locks.emplace(std::string(root_id), std::make_shared<std::mutex>()).first;
    return it->second;
  });
}

void LocalRuntime::emit_terminal(std::string_view status, const Json& execution,
                                 bool waiting_allowed) const {
  if (status == api_status::completed || status == api_status::failed || status == api_status::cancelled ||
      (waiting_allowed && status == api_status::waiting)) {
    emit(event_line(status, execution));
  }
}

ChildArtifacts LocalRuntime::child_artifacts() {
  return catalog.with([](Catalog& c) {
    ChildArtifacts children;
    for (auto& [id, program] : c.list()) children.emplace(id, std::move(program.artifact_json));
    return children;
  });
}

std::expected<Json, LocalError> LocalRuntime::start(const Json& body) {
  const std::string program_id = json_string(body, "programId");
  if (program_id.empty()) {
    return std::unexpected(LocalError::invalid_input(std::string(message::program_id_required)));
  }
  const auto program = catalog.with([&](Catalog& c) { return c.get(program_id); });
  if (!program) return std::unexpected(LocalError::program_not_found(program_id));
  if (program->has_effects) {
    return std::unexpected(LocalError::invalid_input(std::string(message::effect_bundles_unsupported)));
  }
  const Json* input = member(body, "input");
  if (auto fits = check_nesting(input, "input"); !fits) return std::unexpected(std::move(fits.error()));
  auto uuid = uuid_v4();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  const std::string id = std::string(kExecutionIdPrefix) + *uuid;
  const std::string time = now();
  auto recorded = product.with(
      [&](ProductDb& db) { return db.insert_record(id, program_id, input ? *input : Json(), time); });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  ChildArtifacts children = child_artifacts();

  emit(event_line(event_type::started, running_execution(id, program_id)));
  auto driven = with_drive_lock(*this, id, [&](SqliteHost& host) {
    configure(host, DriveSettings{}, std::move(children));
    install_provider(host, program_id);
    return settle(driver::start_execution_with_args(host, program->artifact_json, id, argument_vector(input)));
  });
  if (!driven) return std::unexpected(std::move(driven.error()));
  return after_drive(*this, id, true);
}

std::expected<Json, LocalError> LocalRuntime::send(std::string_view id, const Json& body) {
  const std::string name = json_string(body, "name");
  if (name.empty()) return std::unexpected(LocalError::invalid_input(std::string(message::name_required)));
  auto shown = execution(id);
  if (!shown) return std::unexpected(std::move(shown.error()));
  if (auto ok = check_awaits(id, name, shown->state); !ok) return std::unexpected(std::move(ok.error()));
  const Json* payload = member(body, "payload");
  if (auto fits = check_nesting(payload, "payload"); !fits) return std::unexpected(std::move(fits.error()));
  const std::string program_id(shown->program_id());
  ChildArtifacts children = child_artifacts();

  auto driven = with_drive_lock(*this, id, [&](SqliteHost& host) -> std::expected<void, LocalError> {
    // Another request may have driven it since the check above.
    auto state = read_state(host.store, id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto ok = check_awaits(id, name, *state); !ok) return ok;
    emit(event_line(event_type::resumed, running_execution(id, program_id)));
    configure(host,
              DriveSettings{true, plain_to_value(payload != nullptr ? *payload : Json(Json::Object{})), name,
                            false},
              std::move(children));
    install_provider(host, program_id);
    return settle(driver::resume_execution(host, std::nullopt, id));
  });
  if (!driven) return std::unexpected(std::move(driven.error()));
  return after_drive(*this, id, false);
}

std::expected<Json, LocalError> LocalRuntime::cancel(std::string_view id) {
  auto shown = execution(id);
  if (!shown) return std::unexpected(std::move(shown.error()));
  auto step = cancel_step(id, shown->state.status);
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == CancelStep::AlreadyCancelled) return execution_reply(execution_object(id, *shown));
  const std::string program_id(shown->program_id());
  ChildArtifacts children = child_artifacts();

  bool drove = false;
  // A drive of the execution that runs meanwhile sees the cancel at its next
  // durable boundary and applies it there.
  CancelRequests::Asked asked = cancels.ask(id);
  auto driven = with_drive_lock(*this, id, [&](SqliteHost& host) -> std::expected<void, LocalError> {
    // This request's own drive cancels once the execution suspends.
    asked.withdraw();
    // Another request may have ended it since the check above, the drive the
    // ask interrupted included.
    auto state = read_state(host.store, id);
    if (!state) return std::unexpected(std::move(state.error()));
    auto again = cancel_step(id, state->status);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again == CancelStep::AlreadyCancelled) return {};
    drove = true;
    configure(host, DriveSettings{false, std::nullopt, std::nullopt, true}, std::move(children));
    install_provider(host, program_id);
    return settle(driver::cancel_execution(host, id));
  });
  if (!driven) return std::unexpected(std::move(driven.error()));
  if (drove) return after_drive(*this, id, false);
  auto cancelled = execution_json(id);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  return execution_reply(std::move(*cancelled));
}

std::expected<void, LocalError> LocalRuntime::resume_interrupted(const Interrupted& found) {
  ChildArtifacts children = child_artifacts();
  bool drove = false;
  auto driven = with_drive_lock(*this, found.root, [&](SqliteHost& host) -> std::expected<void, LocalError> {
    // A request may have moved it since it was found: a cancel, or a drive of
    // its own.
    auto left = driver::left_mid_drive(host.store, found.id);
    if (!left) return std::unexpected(LocalError::from_host(left.error().display()));
    if (!*left) return {};
    if (found.root != found.id) {
      auto root = read_state(host.store, found.root);
      if (!root) return std::unexpected(std::move(root.error()));
      const std::string_view status = root->status;
      if (status == api_status::completed || status == api_status::failed || status == api_status::cancelled) {
        return {};
      }
    }
    drove = true;
    emit(event_line(event_type::resumed, running_execution(found.root, found.program_id)));
    configure(host, DriveSettings{}, std::move(children));
    install_provider(host, found.program_id);
    return settle(driver::resume_execution(host, std::nullopt, found.root));
  });
  if (!driven) return std::unexpected(std::move(driven.error()));
  if (!drove) return {};
  // Nobody else reports where it stopped: a wait is printed too.
  auto shown = after_drive(*this, found.root, true);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return {};
}

}  // namespace norvane_local
