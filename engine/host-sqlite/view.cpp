/*
 * Builds a read-only picture of one execution from the store: read_execution fetches the row, then
 * the latest checkpoint, which it decodes into a continuation. The status comes from the row's
 * status word and the result from the continuation through the heap. For a suspended execution the
 * wait comes from the checkpoint's pending op, falling back to the store's pending waits and
 * timers. A checkpointed timer at time 0 is treated as a yield and shown as running.
 */
#include "engine/host-sqlite/view.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "engine/host-sqlite/host.hpp"
#include "engine/state/encode.hpp"
#include "engine/state/heap.hpp"

namespace nrx_host_sqlite::view {
namespace {

using nrx_state::continuation::Continuation;
using nrx_state::continuation::PendingOp;
using nrx_state::continuation::WaitKind;

Wait event_wait(std::string name) { return Wait{Wait::Kind::Event, std::move(name), 0, {}}; }

// Negative times clamp to 0, so a stored timer at -5 shows as timer 0.
Wait timer_wait(std::int64_t ms) { return Wait{Wait::Kind::Timer, {}, std::max<std::int64_t>(ms, 0), {}}; }

std::optional<Wait> pending_wait_of(const Continuation& continuation) {
  if (!continuation.pending) return std::nullopt;
  const auto* wait = std::get_if<PendingOp::Wait>(&continuation.pending->data);
  if (wait == nullptr) return std::nullopt;
  if (const auto* timer = std::get_if<WaitKind::Timer>(&wait->kind.data)) {
    // resume_at_ms is unsigned; anything above the int64 maximum is capped there so the cast
    // cannot turn negative.
    const auto ms = std::min<std::uint64_t>(timer->resume_at_ms, std::numeric_limits<std::int64_t>::max());
    return timer_wait(static_cast<std::int64_t>(ms));
  }
  if (const auto* event = std::get_if<WaitKind::Event>(&wait->kind.data)) {
    return event_wait(event->event_name);
  }
  // Neither timer nor event, so the kind is taken to be Child; std::get throws if it is not.
  return Wait{Wait::Kind::Child, {}, 0, std::get<WaitKind::Child>(wait->kind.data).child_execution_id};
}

// The store's first pending wait or timer stands for a group's branches. A
// failed lookup shows no wait.
std::optional<Wait> stored_wait(store::Store& store, std::string_view execution_id) {
  // Each lookup yields an expected holding an optional, so an error and an absent row both fall
  // through. Event waits are tried before timers, so an execution with both shows its event.
  if (auto wait = store.pending_wait(execution_id); wait && *wait) return event_wait((*wait)->event_name);
  if (auto timer = store.pending_timer(execution_id); timer && *timer) {
    return timer_wait((*timer)->wake_at_ms);
  }
  return std::nullopt;
}

std::optional<Value> result_of(const Continuation& continuation) {
  if (!continuation.result) return std::nullopt;
  auto exported = nrx_state::heap::export_value(continuation.heap, *continuation.result);
  // If the export fails, the raw result is kept, its references unresolved.
  return exported ? std::move(*exported) : *continuation.result;
}

}  // namespace

std::expected<std::optional<ExecutionView>, HostError> read_execution(store::Store& store,
                                                                      std::string_view execution_id) {
  auto row = store.execution(execution_id);
  if (!row) return std::unexpected(store_err(row.error()));
  // A missing execution is not an error, only an empty view.
  if (!*row) return std::nullopt;
  auto checkpoint = store.checkpoint(execution_id);
  if (!checkpoint) return std::unexpected(store_err(checkpoint.error()));
  std::optional<Continuation> continuation;
  // Without a checkpoint, result and checkpoint wait stay empty; a suspended execution then gets
  // its wait from the store alone.
  if (*checkpoint) {
    auto decoded = nrx_state::encode::decode_continuation((*checkpoint)->body);
    if (!decoded) return std::unexpected(state_err(decoded.error()));
    continuation = std::move(*decoded);
  }

  ExecutionView view{std::move(**row), std::nullopt, std::nullopt, std::nullopt};
  // A word the engine never writes, such as "odd", parses to no status.
  view.status = nrx_state::continuation::parse_status(view.row.status);
  if (continuation) view.result = result_of(*continuation);
  if (view.status == ExecutionStatus::Suspended) {
    if (continuation) view.wait = pending_wait_of(*continuation);
    if (view.wait && view.wait->kind == Wait::Kind::Timer && view.wait->wake_at_ms == 0) {
      // A sleep until time 0 outside a group is how compiled programs yield
      // in a long computation; the driver delivers it at once, so to anyone
      // looking the execution is running.
      view.status = ExecutionStatus::Running;
      // The row's word is rewritten too, so row and status agree for callers that read either.
      view.row.status = nrx_state::continuation::to_string(ExecutionStatus::Running);
      view.wait.reset();
      return view;
    }
    // This runs after the yield check, so a stored timer at 0 keeps the execution suspended.
    if (!view.wait) view.wait = stored_wait(store, execution_id);
  }
  return view;
}

}  // namespace nrx_host_sqlite::view
