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

using nrx_state::continuation::BranchOp;
using nrx_state::continuation::BranchPhase;
using nrx_state::continuation::ExecutionStatus;
using nrx_state::continuation::JoinKind;
using nrx_state::continuation::JoinStatus;
using nrx_state::continuation::PendingOp;
using nrx_state::continuation::WaitKind;
using protocol::EffectOutcome;
using protocol::EffectRecord;

namespace {

bool is_final(ExecutionStatus status) {
  return status == ExecutionStatus::Completed || status == ExecutionStatus::Failed ||
         status == ExecutionStatus::Cancelled;
}

// An operand of the wrong kind names no position on purpose: function 0, pc 0.
CoreError wrong_operand() { return CoreError::unknown_instruction(0, 0); }

// Whole milliseconds, saturated: NaN and negatives give 0, fractions are cut,
// and anything from 2^64 up gives the largest time.
std::uint64_t wake_time_ms(double ms) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(ms > 0)) return 0;
  if (ms >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

HostRequest persist_effect(HostRequest::RunEffect request, Value result, EffectOutcome outcome) {
  return HostRequest{HostRequest::PersistEffect{
      EffectRecord{std::move(request.key), std::move(request.idempotency_key), std::move(result), outcome}}};
}

std::string failure_message(const EffectRecord& record) {
  const auto* text = record.result ? record.result->get_if<Value::String>() : nullptr;
  return text ? *text : std::string(msg::kEffectFailed);
}

}  // namespace

std::expected<void, CoreError> Engine::require_entry_frame() const {
  const auto& frames = continuation.frames;
  if (frames.size() != 1 || frames.front().func_id != artifact_.program.entry) {
    return std::unexpected(CoreError::runtime(msg::kEntryFrameOnly));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The durable instructions

std::expected<std::string, CoreError> Engine::pop_text_operand() {
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  auto* text = value->get_if<Value::String>();
  if (!text) return std::unexpected(wrong_operand());
  return std::move(*text);
}

std::expected<Pc, CoreError> Engine::current_pc() const {
  if (continuation.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  return continuation.frames.back().pc;
}

// A value leaving for the host: a self-contained tree where one can be made,
// the value as it stands otherwise.
Value Engine::exported(const Value& value) const {
  auto tree = nrx_state::heap::export_value(continuation.heap, value);
  return tree ? std::move(*tree) : value;
}

Engine::Step Engine::issue(HostRequest request) {
  outstanding = std::move(request);
  return Flow::Yield;
}

// [input?, key] → the result, pushed when the host answers. The pc stays on
// the Effect until then, so a run resumed before the answer asks again.
Engine::Step Engine::yield_effect(bool has_input) {
  auto key = pop_text_operand();
  if (!key) return std::unexpected(key.error());
  Value input = Value::object();
  if (has_input) {
    auto value = pop();
    if (!value) return std::unexpected(value.error());
    input = exported(*value);
  }
  if (active_group()) {
    if (auto bound = bind_planned_branch(BranchOp{BranchOp::Effect{*key}}); !bound) {
      return std::unexpected(bound.error());
    }
  }
  std::string idempotency_key = protocol::idempotency_key(continuation.execution_id, *key);
  continuation.pending = PendingOp{PendingOp::Effect{*key, idempotency_key}};
  return issue(HostRequest{HostRequest::RunEffect{std::move(*key), std::move(idempotency_key), std::move(input)}});
}

// [wake time] → undefined, pushed by the wake.
Engine::Step Engine::yield_sleep() {
  auto operand = pop();
  if (!operand) return std::unexpected(operand.error());
  const auto* ms = operand->get_if<Value::Number>();
  if (!ms) return std::unexpected(wrong_operand());
  std::uint64_t wake_at = wake_time_ms(*ms);
  std::optional<std::string> branch;
  if (active_group()) {
    auto id = bind_planned_branch(BranchOp{BranchOp::Timer{wake_at}});
    if (!id) return std::unexpected(id.error());
    branch = std::move(*id);
  }
  if (auto moved = next(); !moved) return moved;
  continuation.pending = PendingOp{PendingOp::Wait{WaitKind{WaitKind::Timer{wake_at}}}};
  return issue(HostRequest{HostRequest::RegisterTimer{std::move(branch), wake_at}});
}

// [event name] → the payload, pushed by the wake.
Engine::Step Engine::yield_wait() {
  auto name = pop_text_operand();
  if (!name) return std::unexpected(name.error());
  auto pc = current_pc();
  if (!pc) return std::unexpected(pc.error());
  std::string wait_id;
  if (active_group()) {
    auto id = bind_planned_branch(BranchOp{BranchOp::Event{*name}});
    if (!id) return std::unexpected(id.error());
    wait_id = std::move(*id);
  } else {
    wait_id = protocol::wait_id(continuation.execution_id, *name, *pc);
  }
  if (auto moved = next(); !moved) return moved;
  continuation.pending = PendingOp{PendingOp::Wait{WaitKind{WaitKind::Event{wait_id, *name, std::nullopt}}}};
  return issue(HostRequest{
      HostRequest::RegisterWait{protocol::WaitRegistration{std::move(wait_id), std::move(*name), std::nullopt}}});
}

// [x1 … xn, program name] → the child's result, pushed by the wake.
Engine::Step Engine::yield_invoke(std::uint32_t arg_count) {
  auto program = pop_text_operand();
  if (!program) return std::unexpected(program.error());
  auto args = pop_args(arg_count);
  if (!args) return std::unexpected(args.error());
  for (Value& arg : *args) arg = exported(arg);
  auto pc = current_pc();
  if (!pc) return std::unexpected(pc.error());
  std::string invoke_id;
  std::string child_id;
  if (active_group()) {
    auto id = next_planned_branch_id();
    if (!id) return std::unexpected(id.error());
    invoke_id = std::move(*id);
    child_id = protocol::child_execution_id(invoke_id);
    if (auto bound = bind_planned_branch(BranchOp{BranchOp::Child{*program, invoke_id, child_id}}); !bound) {
      return std::unexpected(bound.error());
    }
  } else {
    invoke_id = protocol::invoke_id(continuation.execution_id, *pc, site_reentry(*pc));
    child_id = protocol::child_execution_id(invoke_id);
  }
  if (auto moved = next(); !moved) return moved;
  continuation.pending = PendingOp{PendingOp::Wait{WaitKind{WaitKind::Child{invoke_id, child_id}}}};
  return issue(HostRequest{HostRequest::CreateChild{
      protocol::ChildSpec{std::move(invoke_id), std::move(child_id), std::move(*program), std::move(*args)}}});
}

// ---------------------------------------------------------------------------
// Checkpoints

// Stored state stays small: dead locals are cleared and unreachable cells
// freed before the checkpoint is asked for. This works on the live
// continuation, so the run goes on from exactly the state that is stored.
std::expected<void, CoreError> Engine::queue_persist() {
  auto& c = continuation;
  for (auto& frame : c.frames) {
    auto live = liveness_.find(frame.func_id);
    if (live == liveness_.end()) continue;
    std::size_t count = std::min<std::size_t>(frame.locals.size(), std::numeric_limits<std::uint32_t>::max());
    for (std::uint32_t local = 0; local < count; ++local) {
      if (!live->second.is_live_at(frame.pc, local)) frame.locals[local] = Value::undefined();
    }
  }
  if (!nrx_state::heap::absorb_continuation(c)) return std::unexpected(CoreError::runtime(msg::kHeapFull));
  nrx_state::heap::gc_heap(c);
  auto intent = nrx_state::delta::persist_intent(persisted ? &*persisted : nullptr, c, consecutive_deltas);
  // A revision read from storage may already be the largest u64.
  std::uint64_t revision = c.revision == std::numeric_limits<std::uint64_t>::max() ? c.revision : c.revision + 1;
  outstanding = HostRequest{HostRequest::PersistCheckpoint{revision, persisted ? persisted->revision : 0,
                                                           std::move(intent.delta), intent.is_delta, intent.is_full}};
  return {};
}

std::expected<void, CoreError> Engine::clear_wait_and_persist() {
  continuation.pending.reset();
  continuation.status = ExecutionStatus::Runnable;
  return queue_persist();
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

// ---------------------------------------------------------------------------
// Host responses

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
      return answer_registration();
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

// The result is pushed and recorded; a failure is recorded first and thrown
// only once the record is acknowledged.
std::expected<void, CoreError> Engine::answer_run_effect(HostRequest::RunEffect request, HostResponse response) {
  auto& c = continuation;
  c.pending.reset();
  if (auto* result = response.get_if<HostResponse::EffectResult>()) {
    auto value = absorbed(std::move(result->value));
    if (!value) return std::unexpected(value.error());
    c.stack.push_back(std::move(*value));
    if (auto moved = next(); !moved) return std::unexpected(moved.error());
    outstanding = persist_effect(std::move(request), exported(c.stack.back()), EffectOutcome::Completed);
    return {};
  }
  // A race goes on issuing its other branches past a failed one; elsewhere
  // the failure is thrown from the Effect itself.
  const auto* group = active_group();
  if (group && group->kind == JoinKind::Any) {
    if (auto moved = next(); !moved) return std::unexpected(moved.error());
  }
  std::string message = std::move(response.get_if<HostResponse::EffectFailed>()->message);
  outstanding = persist_effect(std::move(request), Value::string(std::move(message)), EffectOutcome::Failed);
  return {};
}

std::expected<void, CoreError> Engine::answer_persist_effect(HostRequest::PersistEffect request) {
  const EffectRecord& record = request.record;
  auto* group = active_group();
  if (record.outcome == EffectOutcome::Failed) {
    std::string message = failure_message(record);
    if (!group) {
      auto thrown = throw_value(Value::string(std::move(message)));
      if (!thrown) return std::unexpected(thrown.error());
    } else if (group->kind == JoinKind::All) {
      fail_active_branch(std::move(message));
      return queue_persist();
    } else {
      record_race_branch_failure(std::move(message));
      return after_race_branch_progress();
    }
    return {};
  }
  if (!group) return queue_persist();
  // The branch takes the result that the effect's answer pushed.
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  if (auto completed = complete_planned_branch(std::move(*value)); !completed) return completed;
  if (group->kind == JoinKind::All) {
    continuation.status = status_after_checkpoint();
    return queue_persist();
  }
  return after_race_branch_progress();
}

// A timer, wait or child is registered: outside a group the execution
// suspends on it.
std::expected<void, CoreError> Engine::answer_registration() {
  if (active_group()) return register_issued_branch();
  continuation.status = ExecutionStatus::Suspended;
  return queue_persist();
}

// ---------------------------------------------------------------------------
// Wakes

std::expected<void, CoreError> Engine::apply_wake(HostResponse response) {
  if (!protocol::is_wake(response)) {
    return std::unexpected(CoreError{CoreError::ResponseMismatch{response.name(), msg::kWake}});
  }
  if (response.kind() == HostResponse::Kind::Cancel) return cancel();
  if (continuation.join) return wake_branch(std::move(response));
  if (protocol::addressed_branch(response)) return std::unexpected(CoreError::runtime(msg::kBranchOutsideGroup));
  return wake_pending(std::move(response));
}

// Cancel is taken in every status and nothing undoes it. An open group is
// dropped without advancing its site's re-entry number.
std::expected<void, CoreError> Engine::cancel() {
  continuation.status = ExecutionStatus::Cancelled;
  continuation.pending.reset();
  continuation.join.reset();
  return queue_persist();
}

// A suspended execution takes the wake that fits its pending wait.
std::expected<void, CoreError> Engine::wake_pending(HostResponse response) {
  auto& c = continuation;
  const auto* wait = c.pending ? std::get_if<PendingOp::Wait>(&c.pending->data) : nullptr;
  bool fits = false;
  if (c.status == ExecutionStatus::Suspended && wait) {
    switch (response.kind()) {
      case HostResponse::Kind::EventPayload:
        fits = std::holds_alternative<WaitKind::Event>(wait->kind.data);
        break;
      case HostResponse::Kind::TimerFired:
        fits = std::holds_alternative<WaitKind::Timer>(wait->kind.data);
        break;
      case HostResponse::Kind::ChildResult:
        fits = std::holds_alternative<WaitKind::Child>(wait->kind.data);
        break;
      default:
        break;
    }
  }
  if (!fits) return std::unexpected(CoreError{CoreError::ResponseMismatch{response.name(), msg::kWake}});
  if (response.kind() == HostResponse::Kind::ChildResult) count_invocation();
  auto value = absorbed(*protocol::wake_value(std::move(response)));
  if (!value) return std::unexpected(value.error());
  c.stack.push_back(std::move(*value));
  return clear_wait_and_persist();
}

// Invocations answered at one Invoke are counted in the re-entry list under
// the Invoke's position, which no Fork can share. The next invocation there
// then makes a child id of its own, and a run resumed from any checkpoint
// makes the same id again. The wake comes while the pc is just past the Invoke.
void Engine::count_invocation() {
  const auto& frames = continuation.frames;
  if (frames.empty() || frames.back().pc == 0) return;
  Pc invoke_pc = frames.back().pc - 1;
  advance_site(invoke_pc, site_reentry(invoke_pc));
}

}  // namespace nrx_core::engine
