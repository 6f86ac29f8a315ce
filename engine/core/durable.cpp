// Durable boundaries: the four durable instructions, checkpoints, and the
// host's answers to what the engine asked.
#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "engine/core/engine.hpp"
#include "engine/core/messages.hpp"
#include "engine/state/delta.hpp"
#include "engine/state/heap.hpp"

namespace nrx_core::engine {

using nrx_state::continuation::BranchPhase;
using nrx_state::continuation::ExecutionStatus;
using nrx_state::continuation::JoinKind;
using nrx_state::continuation::JoinStatus;

namespace {

CoreError not_supported_yet(std::string_view instruction) {
  return CoreError::runtime(fmt::format(fmt::runtime(msg::kNotSupportedYet), instruction));
}

CoreError response_not_supported_yet(const HostResponse& response) {
  return CoreError::runtime(fmt::format(fmt::runtime(msg::kResponseNotSupportedYet), response.name()));
}

bool is_final(ExecutionStatus status) {
  return status == ExecutionStatus::Completed || status == ExecutionStatus::Failed ||
         status == ExecutionStatus::Cancelled;
}

}  // namespace

std::expected<void, CoreError> Engine::require_entry_frame() const {
  const auto& frames = continuation.frames;
  if (frames.size() != 1 || frames.front().func_id != artifact_.program.entry) {
    return std::unexpected(CoreError::runtime(msg::kEntryFrameOnly));
  }
  return {};
}

Engine::Step Engine::yield_effect(bool) { return std::unexpected(not_supported_yet("Effect")); }

Engine::Step Engine::yield_sleep() { return std::unexpected(not_supported_yet("Sleep")); }

Engine::Step Engine::yield_wait() { return std::unexpected(not_supported_yet("WaitForEvent")); }

Engine::Step Engine::yield_invoke(std::uint32_t) { return std::unexpected(not_supported_yet("Invoke")); }

// Stored state stays small: dead locals are cleared and unreachable cells
// freed before the checkpoint is asked for.
void Engine::queue_persist() {
  auto& c = continuation;
  for (auto& frame : c.frames) {
    auto live = liveness_.find(frame.func_id);
    if (live == liveness_.end()) continue;
    std::size_t count = std::min<std::size_t>(frame.locals.size(), std::numeric_limits<std::uint32_t>::max());
    for (std::uint32_t local = 0; local < count; ++local) {
      if (!live->second.is_live_at(frame.pc, local)) frame.locals[local] = Value::undefined();
    }
  }
  nrx_state::heap::absorb_continuation(c);
  nrx_state::heap::gc_heap(c);
  auto intent = nrx_state::delta::persist_intent(persisted ? &*persisted : nullptr, c, consecutive_deltas);
  // A revision read from storage may already be the largest u64.
  std::uint64_t revision = c.revision == std::numeric_limits<std::uint64_t>::max() ? c.revision : c.revision + 1;
  outstanding = HostRequest{HostRequest::PersistCheckpoint{revision, persisted ? persisted->revision : 0,
                                                           std::move(intent.delta), intent.is_delta, intent.is_full}};
}

ExecutionStatus Engine::status_after_checkpoint() const {
  const auto& c = continuation;
  if (is_final(c.status)) return c.status;
  if (c.pending) return ExecutionStatus::Suspended;
  if (!c.join || c.join->state != JoinStatus::Active) return ExecutionStatus::Runnable;
  const auto& branches = c.join->branches;
  auto in_phase = [&branches](BranchPhase phase) {
    return std::any_of(branches.begin(), branches.end(), [phase](const auto& b) { return b.phase == phase; });
  };
  return !in_phase(BranchPhase::Planned) && in_phase(BranchPhase::Registered) ? ExecutionStatus::Suspended
                                                                              : ExecutionStatus::Runnable;
}

std::expected<void, CoreError> Engine::apply_host_response(HostResponse response) {
  if (!outstanding) return apply_wake(std::move(response));
  HostRequest request = std::move(*outstanding);
  outstanding.reset();
  if (!protocol::accepts(request, response)) {
    CoreError mismatch{CoreError::ResponseMismatch{response.name(), request.name()}};
    outstanding = std::move(request);
    return std::unexpected(std::move(mismatch));
  }
  switch (request.kind()) {
    case HostRequest::Kind::PersistCheckpoint:
      return answer_checkpoint(*request.get_if<HostRequest::PersistCheckpoint>(), response);
    case HostRequest::Kind::RunEffect:
      return answer_run_effect(std::move(*request.get_if<HostRequest::RunEffect>()), std::move(response));
    case HostRequest::Kind::PersistEffect:
      return answer_persist_effect(std::move(*request.get_if<HostRequest::PersistEffect>()));
    case HostRequest::Kind::RegisterTimer:
    case HostRequest::Kind::RegisterWait:
    case HostRequest::Kind::CreateChild:
      return answer_registration(request);
    case HostRequest::Kind::FetchArtifact:
      break;  // accepts nothing
  }
  return {};
}

std::expected<void, CoreError> Engine::answer_checkpoint(const HostRequest::PersistCheckpoint& request,
                                                         const HostResponse& response) {
  // An ack stores nothing here: the same revision is asked for next time.
  const auto* confirmed = response.get_if<HostResponse::PersistConfirmed>();
  if (!confirmed) return {};
  continuation.revision = confirmed->revision;
  consecutive_deltas = request.is_delta ? consecutive_deltas + 1 : 0;
  const auto& join = continuation.join;
  bool decided = join && (join->state == JoinStatus::Failed ||
                          (join->kind == JoinKind::Any && join->state == JoinStatus::Succeeded));
  if (decided) {
    persisted = continuation;
    return close_decided_group();
  }
  continuation.status = status_after_checkpoint();
  persisted = continuation;
  return {};
}

std::expected<void, CoreError> Engine::answer_run_effect(HostRequest::RunEffect, HostResponse response) {
  return std::unexpected(response_not_supported_yet(response));
}

std::expected<void, CoreError> Engine::answer_persist_effect(HostRequest::PersistEffect) {
  return std::unexpected(response_not_supported_yet(HostResponse::ack()));
}

std::expected<void, CoreError> Engine::answer_registration(const HostRequest&) {
  return std::unexpected(response_not_supported_yet(HostResponse::ack()));
}

std::expected<void, CoreError> Engine::apply_wake(HostResponse response) {
  if (!protocol::is_wake(response)) {
    return std::unexpected(CoreError{CoreError::ResponseMismatch{response.name(), msg::kWake}});
  }
  return std::unexpected(response_not_supported_yet(response));
}

}  // namespace nrx_core::engine
