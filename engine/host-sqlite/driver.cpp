#include "engine/host-sqlite/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/core/wire.hpp"
#include "engine/ir/encode.hpp"
#include "engine/state/encode.hpp"

namespace nrx_host_sqlite::runtime {

namespace {

using nrx_core::engine::EngineOutcome;
using nrx_state::continuation::BranchOp;
using nrx_state::continuation::BranchPhase;
using nrx_state::continuation::JoinBranch;
using nrx_state::continuation::JoinStatus;
using nrx_state::continuation::PendingOp;
using nrx_state::continuation::WaitKind;

using store::ChildStatus;
using store::WaitStatus;

// What an awaited event receives when the payload is armed and none was
// queued or supplied.
constexpr std::string_view kArmedPayload = "ok";
constexpr std::string_view kNoArgs = "[]";

using Delivered = std::expected<Delivery, HostError>;

bool is_final(ExecutionStatus status) {
  return status == ExecutionStatus::Completed || status == ExecutionStatus::Failed ||
         status == ExecutionStatus::Cancelled;
}

// Whether an execution row's status word is one of the final statuses.
bool is_final_word(std::string_view word) {
  for (const ExecutionStatus status :
       {ExecutionStatus::Completed, ExecutionStatus::Failed, ExecutionStatus::Cancelled}) {
    if (word == nrx_state::continuation::to_string(status)) return true;
  }
  return false;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::expected<std::uint64_t, HostError> stored_revision(std::int64_t revision) {
  if (revision < 0) return std::unexpected(format_error(message::revision_out_of_range, revision));
  return static_cast<std::uint64_t>(revision);
}

std::expected<nrx_ir::Artifact, HostError> decode_artifact(std::string_view text) {
  auto artifact = nrx_ir::encode::decode_artifact(text);
  if (!artifact) return std::unexpected(core_err(artifact.error()));
  return std::move(*artifact);
}

std::expected<std::vector<Value>, HostError> decode_args(const std::optional<std::string>& text) {
  if (!text) return std::vector<Value>();
  auto args = nrx_core::wire::decode_args_array(*text);
  if (!args) return std::unexpected(core_err(args.error()));
  return std::move(*args);
}

// The artifact stored for the execution's row.
std::expected<nrx_ir::Artifact, HostError> stored_artifact(SqliteHost& host,
                                                           std::string_view execution_id) {
  auto row = host.store.execution(execution_id);
  if (!row) return std::unexpected(store_err(row.error()));
  if (!*row) return std::unexpected(format_error(message::unknown_execution, execution_id));
  auto body = host.store.artifact((*row)->artifact_hash);
  if (!body) return std::unexpected(store_err(body.error()));
  if (!*body)
    return std::unexpected(format_error(host_message::missing_artifact, (*row)->artifact_hash));
  return decode_artifact(**body);
}

// The engine of a fresh run, or the engine's own reason why the program cannot
// start (an artifact it refuses, arguments that do not bind): an engine error,
// which fails the execution.
std::expected<Engine, std::string> start_engine(nrx_ir::Artifact artifact,
                                                std::string_view execution_id,
                                                std::vector<Value> args) {
  auto engine = Engine::start_with_args(std::move(artifact), execution_id,
                                        nrx_ir::EngineCaps::current(), std::move(args));
  if (!engine) return std::unexpected(engine.error().display());
  return std::move(*engine);
}

// The continuation an execution ends with when its drive cannot go on: its
// latest stored one, or one without frames when none is stored, with the final
// status, no pending operation and no open group. A failure keeps its error as
// its result, as an uncaught throw keeps the thrown value. Without an envelope
// the execution's stored artifact gives the fresh one its identity.
std::expected<Continuation, HostError> final_continuation(SqliteHost& host,
                                                          const nrx_ir::Envelope* envelope,
                                                          ExecutionStatus status,
                                                          const std::optional<std::string>& error) {
  const std::string& id = host.execution_id;
  auto checkpoint = host.store.checkpoint(id);
  if (!checkpoint) return std::unexpected(store_err(checkpoint.error()));
  Continuation continuation;
  if (*checkpoint) {
    auto revision = stored_revision((*checkpoint)->revision);
    if (!revision) return std::unexpected(std::move(revision.error()));
    auto decoded = nrx_state::encode::decode_continuation((*checkpoint)->body);
    if (!decoded) return std::unexpected(state_err(decoded.error()));
    continuation = std::move(*decoded);
    continuation.revision = *revision;
  } else {
    std::optional<nrx_ir::Artifact> stored;
    if (envelope == nullptr) {
      auto artifact = stored_artifact(host, id);
      if (!artifact) return std::unexpected(std::move(artifact.error()));
      stored = std::move(*artifact);
      envelope = &stored->envelope;
    }
    continuation.execution_id = id;
    continuation.artifact_hash = envelope->artifact_hash;
    continuation.engine_format_version = envelope->engine_format_version;
    continuation.language_semantics_version = envelope->language_semantics_version;
  }
  continuation.status = status;
  continuation.pending.reset();
  continuation.join.reset();
  if (error) continuation.result = Value::string(*error);
  return continuation;
}

// Ends the host's execution where it last stood, stored as its next
// checkpoint. Whatever the drive held beyond the store (a staged continuation,
// a child announced but not stored yet) is dropped with it.
std::expected<RunResult, HostError> end_execution(SqliteHost& host,
                                                  const nrx_ir::Envelope* envelope,
                                                  ExecutionStatus status,
                                                  std::optional<std::string> error) {
  auto continuation = final_continuation(host, envelope, status, error);
  if (!continuation) return std::unexpected(std::move(continuation.error()));
  const std::uint64_t revision = continuation->revision + 1;
  continuation->revision = revision;
  host.discard_staged();
  if (auto staged = host.stage_continuation(*continuation); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  using nrx_core::protocol::HostRequest;
  auto persisted = host.handle(
      HostRequest{HostRequest::PersistCheckpoint{revision, 0, std::nullopt, false, true}});
  if (!persisted) return std::unexpected(std::move(persisted.error()));
  return finish(host, status, std::nullopt, std::move(error));
}

// Fails the host's execution for an engine error, stored like any failure;
// the result tells it apart from the program's own throw.
std::expected<RunResult, HostError> fail_for_engine(SqliteHost& host,
                                                    const nrx_ir::Envelope& envelope,
                                                    std::string error) {
  auto ended = end_execution(host, &envelope, ExecutionStatus::Failed, std::move(error));
  if (ended) ended->engine_error = true;
  return ended;
}

// The executions a drive of `execution_id` runs inside as far as the store
// knows (its parent, the parent's parent, ...), innermost first, and the
// program it was invoked as when it is a child.
struct Lineage {
  std::optional<std::string> invoked_as;
  std::vector<std::string> above;
};

std::expected<Lineage, HostError> lineage(store::Store& store, std::string_view execution_id) {
  Lineage found;
  std::string current(execution_id);
  for (std::uint32_t depth = 0;; ++depth) {
    auto child = store.child_of(current);
    if (!child) return std::unexpected(store_err(child.error()));
    if (!*child) return found;
    // Deeper trees are never driven, so the walk ends here too.
    if (depth == kMaxChildDepth) {
      return std::unexpected(format_error(message::children_too_deep, kMaxChildDepth));
    }
    if (depth == 0) found.invoked_as = std::move((*child)->program_name);
    current = std::move((*child)->parent_execution_id);
    found.above.push_back(current);
  }
}

std::expected<void, HostError> apply(Engine& engine, nrx_core::protocol::HostResponse response) {
  auto applied = engine.apply_host_response(std::move(response));
  if (!applied) return std::unexpected(core_err(applied.error()));
  return {};
}

Delivered apply_wake(Engine& engine, nrx_core::protocol::HostResponse response) {
  if (auto applied = apply(engine, std::move(response)); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return Delivery::Delivered;
}

// The registered branch with the lowest index that `matches` accepts.
template <class Match>
const JoinBranch* first_registered(const std::vector<JoinBranch>& branches, Match matches) {
  const JoinBranch* first = nullptr;
  for (const JoinBranch& branch : branches) {
    if (branch.phase != BranchPhase::Registered || !matches(branch)) continue;
    if (first == nullptr || branch.index < first->index) first = &branch;
  }
  return first;
}

bool waits_for(const JoinBranch& branch, std::string_view event_name) {
  if (!branch.op) return false;
  const auto* event = std::get_if<BranchOp::Event>(&branch.op->data);
  return event != nullptr && event->event_name == event_name;
}

// One drive: the loop over one engine, with the nesting depth of the child
// drives it runs inside and the executions it runs inside of.
class Driver {
 public:
  Driver(SqliteHost& host, std::uint32_t depth, std::vector<std::string> above = {})
      : host_(host), depth_(depth), execution_id_(host.execution_id), above_(std::move(above)) {}

  std::expected<RunResult, HostError> drive(Engine engine);
  // Starts the host's execution afresh when it has no checkpoint (with the
  // arguments it was started with), else restores it, and drives it.
  std::expected<RunResult, HostError> load_and_drive(nrx_ir::Artifact artifact,
                                                     const std::optional<std::string>& args_text);
  // Drives a fresh engine, or fails the execution with the reason it has none.
  std::expected<RunResult, HostError> drive_started(const nrx_ir::Envelope& envelope,
                                                    std::expected<Engine, std::string> engine);
  Delivered deliver_event(Engine& engine, std::string_view wait_id, bool group_mode);
  Delivered deliver_timer(Engine& engine, std::optional<std::string_view> branch);
  Delivered deliver_child(Engine& engine, std::string_view invoke_id,
                          std::optional<std::string_view> branch);
  Delivered apply_child_result(Engine& engine, std::string_view result_text,
                               std::optional<std::string_view> branch);

 private:
  // Whose cancel, if anyone's, was asked while this drive runs: this
  // execution's, or that of one it runs inside.
  enum class Asked : std::uint8_t { Nobody, This, Above };

  std::expected<void, HostError> handle_request(Engine& engine,
                                                nrx_core::protocol::HostRequest request);
  std::expected<void, HostError> stage(Engine& engine, std::uint64_t revision);
  Asked cancel_asked();
  std::expected<void, HostError> apply_cancel(Engine& engine);
  std::expected<RunResult, HostError> fail(const Engine& engine, std::string error);
  std::expected<RunResult, HostError> stopped();
  Delivered deliver(Engine& engine);
  Delivered deliver_join(Engine& engine);
  Delivered deliver_supplied_to_group(Engine& engine, const std::string& tried_branch);
  std::expected<std::optional<std::string>, HostError> supplied_payload_for(
      std::string_view event_name);
  std::expected<RunResult, HostError> run_child(const store::ChildRow& child);

  SqliteHost& host_;
  std::uint32_t depth_;
  std::string execution_id_;
  std::vector<std::string> above_;
};

// The drive stops at every durable boundary (a stored checkpoint, a
// suspension) to see whether a cancel was asked meanwhile: one of this
// execution is applied there; one of an execution this drive runs inside ends
// this drive where it stands, for that execution's drive to apply.
std::expected<RunResult, HostError> Driver::drive(Engine engine) {
  for (;;) {
    // An execution failed before this call has its failure stored already.
    const bool failure_stored = engine.continuation.status == ExecutionStatus::Failed;
    EngineOutcome outcome = engine.run_until_host(nrx_core::engine::kDriverBudget);
    switch (outcome.kind()) {
      case EngineOutcome::Kind::Request: {
        auto& request = outcome.get_if<EngineOutcome::Request>()->request;
        const bool persist =
            request.kind() == nrx_core::protocol::HostRequest::Kind::PersistCheckpoint;
        if (auto handled = handle_request(engine, std::move(request)); !handled) {
          return std::unexpected(std::move(handled.error()));
        }
        if (!persist || is_final(engine.continuation.status)) break;
        const Asked asked = cancel_asked();
        if (asked == Asked::Above) return stopped();
        if (asked == Asked::This) {
          if (auto cancelled = apply_cancel(engine); !cancelled) {
            return std::unexpected(std::move(cancelled.error()));
          }
        }
        break;
      }
      case EngineOutcome::Kind::Completed:
        return finish(host_, ExecutionStatus::Completed,
                      std::move(outcome.get_if<EngineOutcome::Completed>()->value), std::nullopt);
      case EngineOutcome::Kind::Failed: {
        std::string message = std::move(outcome.get_if<EngineOutcome::Failed>()->message);
        if (failure_stored) {
          return finish(host_, ExecutionStatus::Failed, std::nullopt, std::move(message));
        }
        // An engine error: stored as the execution's failure, as an uncaught
        // throw is.
        return fail(engine, std::move(message));
      }
      case EngineOutcome::Kind::Cancelled:
        return finish(host_, ExecutionStatus::Cancelled, std::nullopt, std::nullopt);
      case EngineOutcome::Kind::BudgetExhausted:
        return fail(engine, nrx_core::engine::with_place(std::string(message::budget_exhausted),
                                                         engine.place()));
      case EngineOutcome::Kind::Suspended: {
        Asked asked = host_.cancel_requested ? Asked::This : cancel_asked();
        if (asked == Asked::Nobody) {
          auto delivered = deliver(engine);
          if (!delivered) return std::unexpected(std::move(delivered.error()));
          if (*delivered == Delivery::Delivered) break;
          // A child's drive may have stopped for a cancel asked meanwhile.
          asked = cancel_asked();
          if (asked == Asked::Nobody) {
            return finish(host_, ExecutionStatus::Suspended, std::nullopt, std::nullopt);
          }
        }
        if (asked == Asked::Above) return stopped();
        if (auto cancelled = apply_cancel(engine); !cancelled) {
          return std::unexpected(std::move(cancelled.error()));
        }
        break;
      }
    }
  }
}

// A drive stopped for the cancel of an execution it runs inside: this one
// stays where its last checkpoint left it.
std::expected<RunResult, HostError> Driver::stopped() {
  return finish(host_, ExecutionStatus::Running, std::nullopt, std::nullopt);
}

std::expected<RunResult, HostError> Driver::fail(const Engine& engine, std::string error) {
  return fail_for_engine(host_, engine.artifact().envelope, std::move(error));
}

Driver::Asked Driver::cancel_asked() {
  if (!host_.cancel_asked) return Asked::Nobody;
  if (host_.cancel_asked(execution_id_)) return Asked::This;
  for (const std::string& id : above_) {
    if (host_.cancel_asked(id)) return Asked::Above;
  }
  return Asked::Nobody;
}

std::expected<RunResult, HostError> Driver::load_and_drive(
    nrx_ir::Artifact artifact, const std::optional<std::string>& args_text) {
  auto checkpoint = host_.store.checkpoint(execution_id_);
  if (!checkpoint) return std::unexpected(store_err(checkpoint.error()));
  if (!*checkpoint) {
    auto args = decode_args(args_text);
    if (!args) return std::unexpected(std::move(args.error()));
    const nrx_ir::Envelope envelope = artifact.envelope;
    return drive_started(envelope,
                         start_engine(std::move(artifact), execution_id_, std::move(*args)));
  }
  auto revision = stored_revision((*checkpoint)->revision);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto engine = restore_engine(host_, std::move(artifact), (*checkpoint)->body, *revision,
                               nrx_ir::EngineCaps::current());
  if (!engine) return std::unexpected(std::move(engine.error()));
  return drive(std::move(*engine));
}

std::expected<RunResult, HostError> Driver::drive_started(
    const nrx_ir::Envelope& envelope, std::expected<Engine, std::string> engine) {
  if (!engine) {
    return fail_for_engine(host_, envelope, std::move(engine.error()));
  }
  return drive(std::move(*engine));
}

std::expected<void, HostError> Driver::handle_request(Engine& engine,
                                                      nrx_core::protocol::HostRequest request) {
  if (const auto* persist = request.get_if<nrx_core::protocol::HostRequest::PersistCheckpoint>()) {
    if (auto staged = stage(engine, persist->revision); !staged) return staged;
  }
  auto response = host_.handle(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  return apply(engine, std::move(*response));
}

// Stages the continuation encoded with the revision it is about to be stored
// under, so that the host writes the staged text as it is.
std::expected<void, HostError> Driver::stage(Engine& engine, std::uint64_t revision) {
  auto& continuation = engine.continuation;
  const std::uint64_t confirmed = std::exchange(continuation.revision, revision);
  auto staged = host_.stage_continuation(continuation);
  continuation.revision = confirmed;
  return staged;
}

std::expected<void, HostError> Driver::apply_cancel(Engine& engine) {
  if (auto crashed = host_.crash_at(crash_point::before_cancel); !crashed) return crashed;
  return apply(engine, nrx_core::protocol::HostResponse::cancel());
}

Delivered Driver::deliver(Engine& engine) {
  const auto& continuation = engine.continuation;
  if (continuation.join && continuation.join->state == JoinStatus::Active &&
      !continuation.pending) {
    return deliver_join(engine);
  }
  if (!continuation.pending) return Delivery::Nothing;
  const auto* wait = std::get_if<PendingOp::Wait>(&continuation.pending->data);
  if (wait == nullptr) return Delivery::Nothing;
  if (std::holds_alternative<WaitKind::Timer>(wait->kind.data))
    return deliver_timer(engine, std::nullopt);
  if (const auto* event = std::get_if<WaitKind::Event>(&wait->kind.data)) {
    const std::string wait_id = event->wait_id;
    return deliver_event(engine, wait_id, false);
  }
  const std::string invoke_id = std::get<WaitKind::Child>(wait->kind.data).invoke_id;
  return deliver_child(engine, invoke_id, std::nullopt);
}

// Only the lowest registered branch is delivered; when it cannot be, a
// supplied event may still answer the first branch waiting for its name.
Delivered Driver::deliver_join(Engine& engine) {
  const JoinBranch* first =
      first_registered(engine.continuation.join->branches, [](const JoinBranch&) { return true; });
  if (first == nullptr || !first->op) return Delivery::Nothing;
  const std::string branch_id = first->branch_id;
  const auto& op = first->op->data;
  Delivered delivered = Delivery::Nothing;
  if (std::holds_alternative<BranchOp::Effect>(op)) {
    return std::unexpected(HostError{std::string(message::effect_branch)});
  } else if (std::holds_alternative<BranchOp::Timer>(op)) {
    delivered = deliver_timer(engine, branch_id);
  } else if (std::holds_alternative<BranchOp::Event>(op)) {
    delivered = deliver_event(engine, branch_id, true);
  } else {
    delivered = deliver_child(engine, branch_id, branch_id);
  }
  if (!delivered || *delivered == Delivery::Delivered) return delivered;
  return deliver_supplied_to_group(engine, branch_id);
}

Delivered Driver::deliver_supplied_to_group(Engine& engine, const std::string& tried_branch) {
  if (!host_.payload_armed || !host_.supplied_payload || !host_.supplied_event)
    return Delivery::Nothing;
  const std::string& name = *host_.supplied_event;
  const JoinBranch* target =
      first_registered(engine.continuation.join->branches,
                       [&name](const JoinBranch& branch) { return waits_for(branch, name); });
  if (target == nullptr || target->branch_id == tried_branch) return Delivery::Nothing;
  const std::string branch_id = target->branch_id;
  return deliver_event(engine, branch_id, true);
}

// The payload text the host holds for a wait on `event_name` without a queued
// event; none when it holds nothing for that name.
std::expected<std::optional<std::string>, HostError> Driver::supplied_payload_for(
    std::string_view event_name) {
  if (!host_.payload_armed) return std::nullopt;
  if (!host_.supplied_payload) {
    auto ok = canonical(Value::string(std::string(kArmedPayload)));
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::move(*ok);
  }
  if (host_.supplied_event != event_name) return std::nullopt;
  auto text = canonical(*host_.supplied_payload);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

Delivered Driver::deliver_event(Engine& engine, std::string_view wait_id, bool group_mode) {
  auto row = host_.store.wait(wait_id);
  if (!row) return std::unexpected(store_err(row.error()));
  if (!*row) return Delivery::Nothing;
  const store::WaitRow& wait = **row;

  std::string payload;
  if (wait.status != to_string(WaitStatus::Pending)) {
    // Resolved before an interruption: the same payload again, no new event.
    if (!wait.payload) return Delivery::Nothing;
    payload = *wait.payload;
  } else {
    if (auto crashed = host_.crash_at(crash_point::before_event_payload); !crashed) {
      return std::unexpected(std::move(crashed.error()));
    }
    // Consuming the event and resolving the wait are one transaction, so a
    // crash can neither lose the event nor deliver it twice.
    auto taken = host_.store.take_event_for_wait(host_.execution_id, wait_id);
    if (!taken) return std::unexpected(store_err(taken.error()));
    if (*taken) {
      payload = std::move(**taken);
    } else {
      auto supplied = supplied_payload_for(wait.event_name);
      if (!supplied) return std::unexpected(std::move(supplied.error()));
      if (!*supplied) return Delivery::Nothing;
      payload = std::move(**supplied);
      if (auto written = host_.store.write_wait(wait_id, payload); !written) {
        return std::unexpected(store_err(written.error()));
      }
      // A supplied payload answers one wait only.
      if (host_.supplied_payload) {
        host_.supplied_payload.reset();
        host_.supplied_event.reset();
        host_.payload_armed = false;
      }
    }
    if (auto crashed = host_.crash_at(crash_point::after_event_persist); !crashed) {
      return std::unexpected(std::move(crashed.error()));
    }
  }
  auto value = nrx_state::encode::decode_value(payload);
  if (!value) return std::unexpected(state_err(value.error()));
  return apply_wake(engine, nrx_core::protocol::HostResponse::event_payload(
                                std::move(*value), group_mode ? owned(wait_id) : std::nullopt));
}

Delivered Driver::deliver_timer(Engine& engine, std::optional<std::string_view> branch) {
  const std::string_view branch_id = branch.value_or("");
  auto row = host_.store.timer(host_.execution_id, branch_id);
  if (!row) return std::unexpected(store_err(row.error()));
  if (!*row) return Delivery::Nothing;
  const std::string& status = (*row)->status;
  if (status == to_string(WaitStatus::Pending)) {
    if (auto crashed = host_.crash_at(crash_point::before_timer_fired); !crashed) {
      return std::unexpected(std::move(crashed.error()));
    }
    if (auto written = host_.store.write_timer(host_.execution_id, branch_id); !written) {
      return std::unexpected(store_err(written.error()));
    }
  } else if (status != to_string(WaitStatus::Resolved)) {
    return Delivery::Nothing;
  }
  // Every sleep ends at its first delivery: the wake time is never compared
  // with a clock.
  return apply_wake(engine, nrx_core::protocol::HostResponse::timer_fired(
                                branch_id.empty() ? std::nullopt : owned(branch_id)));
}

Delivered Driver::deliver_child(Engine& engine, std::string_view invoke_id,
                                std::optional<std::string_view> branch) {
  auto row = host_.store.child(invoke_id);
  if (!row) return std::unexpected(store_err(row.error()));
  if (!*row) return Delivery::Nothing;
  if ((*row)->status == to_string(ChildStatus::Completed)) {
    if (!(*row)->result_json)
      return std::unexpected(format_error(message::child_without_result, invoke_id));
    return apply_child_result(engine, *(*row)->result_json, branch);
  }

  auto ran = run_child(**row);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A child that failed, was cancelled or waits leaves its parent suspended on it.
  if (ran->status != ExecutionStatus::Completed) return Delivery::Nothing;
  auto completed = host_.store.child(invoke_id);
  if (!completed) return std::unexpected(store_err(completed.error()));
  if (!*completed || !(*completed)->result_json) {
    return std::unexpected(format_error(message::child_no_stored_result, invoke_id));
  }
  return apply_child_result(engine, *(*completed)->result_json, branch);
}

// Runs a child on this host, under the child's execution id. A payload
// supplied for the parent is kept from the child's waits; everything else of
// the host is shared.
std::expected<RunResult, HostError> Driver::run_child(const store::ChildRow& child) {
  if (depth_ >= kMaxChildDepth)
    return std::unexpected(format_error(message::children_too_deep, kMaxChildDepth));
  auto text = host_.store.artifact(child.artifact_hash);
  if (!text) return std::unexpected(store_err(text.error()));
  if (!*text)
    return std::unexpected(format_error(host_message::missing_artifact, child.artifact_hash));
  auto artifact = decode_artifact(**text);
  if (!artifact) return std::unexpected(std::move(artifact.error()));

  const std::string& child_id = child.child_execution_id;
  auto existing = host_.store.execution(child_id);
  if (!existing) return std::unexpected(store_err(existing.error()));
  if (!*existing) {
    auto created = host_.store.create_execution_with_args(
        child_id, child.artifact_hash, child.args_json.value_or(std::string(kNoArgs)));
    if (!created) return std::unexpected(store_err(created.error()));
  }

  // Put back whatever way the child's drive ends.
  struct Swap {
    SqliteHost& host;
    std::string execution_id;
    std::optional<std::string> invoked_as;
    bool cancel_requested;
    bool payload_armed;
    std::optional<Value> supplied_payload;
    std::optional<std::string> supplied_event;
    ~Swap() {
      host.execution_id = std::move(execution_id);
      host.invoked_as = std::move(invoked_as);
      host.cancel_requested = cancel_requested;
      host.payload_armed = payload_armed;
      host.supplied_payload = std::move(supplied_payload);
      host.supplied_event = std::move(supplied_event);
    }
  } swap{host_,
         std::exchange(host_.execution_id, child_id),
         std::exchange(host_.invoked_as, child.program_name),
         std::exchange(host_.cancel_requested, false),
         host_.payload_armed,
         std::move(host_.supplied_payload),
         std::move(host_.supplied_event)};
  host_.supplied_payload.reset();
  host_.supplied_event.reset();
  // Armed "ok" answers are shared with children; a supplied payload is not.
  if (swap.supplied_payload) host_.payload_armed = false;
  std::vector<std::string> above = above_;
  above.insert(above.begin(), execution_id_);
  return Driver(host_, depth_ + 1, std::move(above))
      .load_and_drive(std::move(*artifact), child.args_json);
}

Delivered Driver::apply_child_result(Engine& engine, std::string_view result_text,
                                     std::optional<std::string_view> branch) {
  if (auto crashed = host_.crash_at(crash_point::before_child_result); !crashed) {
    return std::unexpected(std::move(crashed.error()));
  }
  auto value = nrx_state::encode::decode_value(result_text);
  if (!value) return std::unexpected(state_err(value.error()));
  return apply_wake(
      engine, nrx_core::protocol::HostResponse::child_result(std::move(*value), owned(branch)));
}

}  // namespace

std::expected<RunResult, HostError> start_execution_with_args(SqliteHost& host,
                                                              std::string_view artifact_text,
                                                              std::string_view execution_id,
                                                              std::vector<Value> args) {
  auto artifact = decode_artifact(artifact_text);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  auto args_text = canonical_array(args);
  if (!args_text) return std::unexpected(std::move(args_text.error()));
  // The arguments are kept with the execution, so that a restart before the
  // first checkpoint runs with the same inputs.
  if (auto created = host.store.start_execution(execution_id, artifact->envelope.artifact_hash,
                                                artifact_text, *args_text);
      !created) {
    return std::unexpected(store_err(created.error()));
  }
  host.execution_id = std::string(execution_id);
  host.invoked_as.reset();
  host.discard_staged();
  const nrx_ir::Envelope envelope = artifact->envelope;
  return Driver(host, 0).drive_started(
      envelope, start_engine(std::move(*artifact), execution_id, std::move(args)));
}

std::expected<RunResult, HostError> resume_execution(SqliteHost& host,
                                                     std::optional<std::string_view> artifact_text,
                                                     std::string_view execution_id) {
  auto row = host.store.execution(execution_id);
  if (!row) return std::unexpected(store_err(row.error()));
  if (!*row) return std::unexpected(format_error(message::unknown_execution, execution_id));
  std::optional<std::string> stored_text;
  if (!artifact_text) {
    auto body = host.store.artifact((*row)->artifact_hash);
    if (!body) return std::unexpected(store_err(body.error()));
    if (!*body)
      return std::unexpected(format_error(host_message::missing_artifact, (*row)->artifact_hash));
    stored_text = std::move(**body);
    artifact_text = *stored_text;
  }
  auto artifact = decode_artifact(*artifact_text);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  // A child driven by its own id runs as the program it was invoked as.
  auto found = lineage(host.store, execution_id);
  if (!found) return std::unexpected(std::move(found.error()));
  host.execution_id = std::string(execution_id);
  host.invoked_as = std::move(found->invoked_as);
  host.discard_staged();

  auto args = host.store.execution_args(execution_id);
  if (!args) return std::unexpected(store_err(args.error()));
  return Driver(host, 0, std::move(found->above)).load_and_drive(std::move(*artifact), *args);
}

std::expected<RunResult, HostError> cancel_execution(SqliteHost& host,
                                                     std::string_view execution_id) {
  host.cancel_requested = true;
  const std::uint32_t fired = host.crash.fired;
  auto run = resume_execution(host, std::nullopt, execution_id);
  // A crash hook stands for a process that died: nothing is written after it.
  if (run || host.crash.fired != fired) return run;
  // Nor is an execution that ended meanwhile cancelled after all.
  auto row = host.store.execution(execution_id);
  if (!row || !*row || is_final_word((*row)->status)) return run;
  // The drive could not reach a suspension (an effect that keeps failing, a
  // checkpoint that cannot be restored): the cancel applies where the
  // execution last stood.
  host.execution_id = std::string(execution_id);
  host.invoked_as.reset();
  auto ended = end_execution(host, nullptr, ExecutionStatus::Cancelled, std::nullopt);
  if (!ended && host.crash.fired == fired) return run;
  return ended;
}

std::expected<std::string, HostError> root_execution(store::Store& store,
                                                     std::string_view execution_id) {
  auto found = lineage(store, execution_id);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->above.empty() ? std::string(execution_id) : std::move(found->above.back());
}

std::expected<RunResult, HostError> drive(SqliteHost& host, Engine engine) {
  return Driver(host, 0).drive(std::move(engine));
}

std::expected<Engine, HostError> restore_engine(SqliteHost& host, nrx_ir::Artifact artifact,
                                                std::string_view body, std::uint64_t revision,
                                                const nrx_ir::EngineCaps& caps) {
  const auto started = std::chrono::steady_clock::now();
  auto continuation = nrx_state::encode::decode_continuation(body);
  if (!continuation) return std::unexpected(state_err(continuation.error()));
  auto engine = Engine::resume(std::move(artifact), std::move(*continuation), caps);
  if (!engine) return std::unexpected(core_err(engine.error()));
  if (host.has_trace()) {
    trace::HostTraceEvent event;
    event.revision = revision;
    event.bytes = body.size();
    if (host.trace_bodies) event.body = std::string(body);
    event.elapsed = std::chrono::steady_clock::now() - started;
    event.kind = trace::Kind::Restore;
    host.emit_trace(std::move(event));
  }
  return std::move(*engine);
}

std::expected<Delivery, HostError> deliver_event(SqliteHost& host, Engine& engine,
                                                 std::string_view wait_id, bool group_mode) {
  return Driver(host, 0).deliver_event(engine, wait_id, group_mode);
}

std::expected<Delivery, HostError> deliver_timer(SqliteHost& host, Engine& engine,
                                                 std::optional<std::string_view> branch) {
  return Driver(host, 0).deliver_timer(engine, branch);
}

std::expected<Delivery, HostError> deliver_child(SqliteHost& host, Engine& engine,
                                                 std::string_view invoke_id,
                                                 std::optional<std::string_view> branch) {
  return Driver(host, 0).deliver_child(engine, invoke_id, branch);
}

std::expected<Delivery, HostError> apply_child_result(SqliteHost& host, Engine& engine,
                                                      std::string_view result_text,
                                                      std::optional<std::string_view> branch) {
  return Driver(host, 0).apply_child_result(engine, result_text, branch);
}

std::expected<RunResult, HostError> finish(SqliteHost& host, ExecutionStatus status,
                                           std::optional<Value> result,
                                           std::optional<std::string> error) {
  auto checkpoint = host.store.checkpoint(host.execution_id);
  if (!checkpoint) return std::unexpected(store_err(checkpoint.error()));
  RunResult run{status, std::move(result), std::move(error), std::nullopt, 0};
  if (*checkpoint) {
    auto revision = stored_revision((*checkpoint)->revision);
    if (!revision) return std::unexpected(std::move(revision.error()));
    run.checkpoint = std::move((*checkpoint)->body);
    run.revision = *revision;
  }
  return run;
}

}  // namespace nrx_host_sqlite::runtime
