/*
 * Answers the engine's host requests against a SQLite-backed store: `handle` routes each request
 * kind to one method, and each method either writes through `store` or reads from it. Checkpoints
 * need `stage_continuation` first. It fills the staged text, revision, status and result that
 * `persist_checkpoint` then writes as one snapshot, along with any child that `create_child` left
 * pending and, for a completed child execution, its completion record. Effects take two requests:
 * `run_effect` looks up and marks the effect started in one store call, and `persist_effect` later
 * writes its outcome to that started row. Crash points sit around the store writes; when the crash
 * plan hits one, the request returns an error right there.
 */
#include "engine/host-sqlite/host.hpp"

#include <limits>
#include <utility>

#include "engine/state/encode.hpp"
#include "engine/state/heap.hpp"
#include "engine/state/json.hpp"

namespace nrx_host_sqlite {

namespace {

using Clock = std::chrono::steady_clock;
using nrx_state::json::Json;

// `kRevisionKey` names the member rewritten in checkpoint bodies. The other two keys give the path
// envelope.artifact_hash that is read from a child's artifact.
constexpr std::string_view kRevisionKey = "revision";
constexpr std::string_view kEnvelopeKey = "envelope";
constexpr std::string_view kArtifactHashKey = "artifact_hash";

// Elapsed steady-clock time, used only for the elapsed field of trace events.
std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// True only for a string value equal to `kFailResult`. Any other type is treated as a successful
// result. `run_effect` turns a true answer into an effect_failed response.
bool is_fail_result(const Value& value) {
  const auto* text = value.get_if<Value::String>();
  return text != nullptr && *text == kFailResult;
}

// The "artifact_hash" of the artifact's envelope, read with the engine's reader.
std::expected<std::string, HostError> artifact_hash_of(std::string_view artifact) {
  // Each step stops at the first failure. The text must parse, the top must be an object holding
  // "envelope", that must be an object holding "artifact_hash", and that must be a string. Any
  // other shape returns that step's error as a HostError.
  auto document = Json::parse(artifact);
  if (!document) return std::unexpected(HostError{std::move(document.error())});
  auto top = document->as_object();
  if (!top) return std::unexpected(HostError{std::move(top.error())});
  auto envelope = Json::get(top->get(), kEnvelopeKey);
  if (!envelope) return std::unexpected(HostError{std::move(envelope.error())});
  auto members = envelope->get().as_object();
  if (!members) return std::unexpected(HostError{std::move(members.error())});
  auto hash = Json::get(members->get(), kArtifactHashKey);
  if (!hash) return std::unexpected(HostError{std::move(hash.error())});
  auto text = hash->get().as_str();
  if (!text) return std::unexpected(HostError{std::move(text.error())});
  return std::string(*text);
}

}  // namespace

// Adapters from each layer's error type to HostError. The three `core_err` overloads let callers
// use one name whatever error they hold.
HostError store_err(const store::StoreError& error) { return HostError{error.display()}; }
HostError state_err(const nrx_state::error::StateError& error) { return HostError::from(error); }
HostError core_err(const nrx_core::error::CoreError& error) { return HostError::from(error); }
HostError core_err(const nrx_ir::IrError& error) { return HostError::from(error); }
HostError core_err(const nrx_state::error::StateError& error) { return HostError::from(error); }

// Uses the engine's value encoding, so stored inputs can be compared as text (as `run_effect`
// does) and stored results decoded back. An encoding failure becomes a state error.
std::expected<std::string, HostError> canonical(const Value& value) {
  auto text = nrx_state::encode::encode_value(value);
  if (!text) return std::unexpected(state_err(text.error()));
  return std::move(*text);
}

// Joins the canonical texts with commas inside brackets; `out.size() > 1` means something already
// follows the "[". For example, values encoding to 1 and "a" give [1,"a"], and no values give [].
// The join stops at the first value that fails to encode.
std::expected<std::string, HostError> canonical_array(const std::vector<Value>& values) {
  std::string out = "[";
  for (const Value& value : values) {
    auto text = canonical(value);
    if (!text) return std::unexpected(std::move(text.error()));
    if (out.size() > 1) out += ',';
    out += *text;
  }
  out += ']';
  return out;
}

// The store is opened first, and the host is built only if that succeeds, with the store moved
// into it.
std::expected<SqliteHost, HostError> SqliteHost::open(const std::string& path,
                                                      std::string_view execution_id) {
  auto opened = store::Store::open(path);
  if (!opened) return std::unexpected(store_err(opened.error()));
  return SqliteHost(std::move(*opened), execution_id);
}

// Returns an error naming the fired point when the crash plan hits `point` (with its optional
// qualifier). Every caller returns that error at once, so nothing after the point runs.
std::expected<void, HostError> SqliteHost::crash_at(std::string_view point,
                                                    std::optional<std::string_view> qualifier) {
  if (auto fired = crash.hit(point, qualifier)) {
    return std::unexpected(format_error(host_message::crashed_at, *fired));
  }
  return {};
}

void SqliteHost::emit_trace(trace::HostTraceEvent event) {
  if (!trace_sink_) return;
  // Taken out for the call, so that a sink that reaches back into the host
  // finds none installed instead of re-entering itself.
  TraceSink sink = std::move(trace_sink_);
  trace_sink_ = nullptr;
  sink(std::move(event));
  // A sink installed by the callback during the call is kept; otherwise the original sink is put
  // back.
  if (!trace_sink_) trace_sink_ = std::move(sink);
}

std::expected<void, HostError> SqliteHost::stage_continuation(const Continuation& continuation) {
  // Encoding happens before any staged field is touched, so an encoding failure leaves the
  // previous staging intact.
  auto text = nrx_state::encode::encode_continuation(continuation);
  if (!text) return std::unexpected(state_err(text.error()));
  std::optional<Value> result;
  if (continuation.result) {
    auto exported = nrx_state::heap::export_value(continuation.heap, *continuation.result);
    // The result is exported out of the continuation's heap when possible; if the export fails,
    // the value is kept as it is.
    result = exported ? std::move(*exported) : *continuation.result;
  }
  staged_continuation_ = std::move(*text);
  staged_revision_ = continuation.revision;
  staged_status_ = continuation.status;
  staged_result_ = std::move(result);
  return {};
}

// `staged_revision_` is left unchanged. A later checkpoint still fails with
// persist_requires_staged until something is staged again.
void SqliteHost::discard_staged() {
  staged_continuation_.reset();
  staged_result_.reset();
  pending_child_.reset();
  staged_status_ = ExecutionStatus::Runnable;
}

std::expected<HostResponse, HostError> SqliteHost::handle(HostRequest request) {
  // Each case reads the alternative matching its kind. The switch covers every Kind, so reaching
  // `std::unreachable` is undefined behaviour.
  switch (request.kind()) {
    case HostRequest::Kind::PersistCheckpoint:
      return persist_checkpoint(*request.get_if<HostRequest::PersistCheckpoint>());
    case HostRequest::Kind::RunEffect:
      return run_effect(*request.get_if<HostRequest::RunEffect>());
    case HostRequest::Kind::PersistEffect:
      return persist_effect(*request.get_if<HostRequest::PersistEffect>());
    case HostRequest::Kind::RegisterTimer:
      return register_timer(*request.get_if<HostRequest::RegisterTimer>());
    case HostRequest::Kind::RegisterWait:
      return register_wait(*request.get_if<HostRequest::RegisterWait>());
    case HostRequest::Kind::CreateChild:
      return create_child(*request.get_if<HostRequest::CreateChild>());
    case HostRequest::Kind::FetchArtifact:
      return fetch_artifact(*request.get_if<HostRequest::FetchArtifact>());
  }
  std::unreachable();
}

// The staged JSON with "revision" set to the checkpoint's revision. The driver
// stages the continuation already encoded with that revision, which is the
// same text as rewriting the member; any other staging gets the rewrite.
std::expected<std::string, HostError> SqliteHost::checkpoint_body(std::uint64_t revision) const {
  // A staged text that fails to parse is reported as an invalid-state error. A text that is not an
  // object cannot take a revision member.
  auto tree = Json::parse(*staged_continuation_);
  if (!tree) return std::unexpected(state_err(nrx_state::error::StateError::invalid(tree.error())));
  if (!tree->is_object())
    return std::unexpected(HostError{std::string(host_message::snapshot_not_object)});
  // `insert_or_assign` replaces an existing "revision" member or adds one.
  tree->object().insert_or_assign(std::string(kRevisionKey), Json(revision));
  return tree->stringify();
}

// The completion record of this execution when it is a child; none otherwise.
std::expected<std::optional<store::CompletedChild>, HostError> SqliteHost::completed_child() {
  // Only an execution the store knows as a child gets a record. Its result is the canonical staged
  // result, or undefined when no result was staged.
  auto row = store.child_of(execution_id);
  if (!row) return std::unexpected(store_err(row.error()));
  if (!*row) return std::optional<store::CompletedChild>();
  auto result = canonical(staged_result_ ? *staged_result_ : Value::undefined());
  if (!result) return std::unexpected(std::move(result.error()));
  return store::CompletedChild{execution_id, std::move(*result)};
}

std::expected<HostResponse, HostError> SqliteHost::persist_checkpoint(
    const HostRequest::PersistCheckpoint& request) {
  // The crash check comes before the staged check, so a planned crash fires even when nothing is
  // staged.
  if (auto crashed = crash_at(crash_point::before_persist_checkpoint); !crashed) {
    return std::unexpected(crashed.error());
  }
  if (!staged_continuation_) {
    return std::unexpected(HostError{std::string(host_message::persist_requires_staged)});
  }
  // The staged text is lent to the snapshot and taken back after the write,
  // so that the body is never copied.
  const bool staged_as_is = staged_revision_ == request.revision;
  std::string body;
  if (staged_as_is) {
    body = std::move(*staged_continuation_);
  } else {
    auto rewritten = checkpoint_body(request.revision);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    body = std::move(*rewritten);
  }
  const auto give_back = [&](std::string& text) {
    if (staged_as_is) staged_continuation_ = std::move(text);
  };

  std::optional<store::CompletedChild> completed;
  // Only a Completed status looks up the completion record. If that lookup fails, the body is
  // given back before returning.
  if (staged_status_ == ExecutionStatus::Completed) {
    auto found = completed_child();
    if (!found) {
      give_back(body);
      return std::unexpected(std::move(found.error()));
    }
    completed = std::move(*found);
  }

  store::Snapshot snapshot{execution_id,         staged_status_,
                           std::move(body),      std::move(pending_child_),
                           std::move(completed), request.revision};
  // Moving out of an optional leaves it engaged, so the reset empties `pending_child_` until a
  // failed write restores it.
  pending_child_.reset();
  const auto started = Clock::now();
  // One call writes the status, body, new child, completion record and revision together. The
  // trace below times only this write.
  auto written = store.write_snapshot(snapshot);
  const auto elapsed = since(started);
  if (!written) {
    // The child is still owed to the store: the next checkpoint writes it.
    pending_child_ = std::move(snapshot.new_child);
    give_back(snapshot.body);
    return std::unexpected(store_err(written.error()));
  }

  const bool suspended = staged_status_ == ExecutionStatus::Suspended;
  // The event is built only when a sink is installed. `bytes` is always set, but the body is
  // copied only when `trace_bodies` is set.
  if (has_trace()) {
    trace::HostTraceEvent event;
    event.revision = request.revision;
    event.bytes = snapshot.body.size();
    if (trace_bodies) event.body = snapshot.body;
    event.elapsed = elapsed;
    event.suspended = suspended;
    event.kind = trace::Kind::Checkpoint;
    emit_trace(std::move(event));
  }
  // The body is given back after tracing because the event reads `snapshot.body`.
  give_back(snapshot.body);

  if (auto crashed = crash_at(crash_point::after_persist_checkpoint); !crashed) {
    return std::unexpected(crashed.error());
  }
  // `after_wait_checkpoint` fires only for suspended checkpoints, and only after
  // `after_persist_checkpoint` has passed.
  if (suspended) {
    if (auto crashed = crash_at(crash_point::after_wait_checkpoint); !crashed) {
      return std::unexpected(crashed.error());
    }
  }
  return HostResponse::persist_confirmed(request.revision);
}

std::expected<HostResponse, HostError> SqliteHost::run_effect(
    const HostRequest::RunEffect& request) {
  // The input is encoded before the crash point, so an input that cannot be encoded fails even
  // when a crash is planned.
  auto input = canonical(request.input);
  if (!input) return std::unexpected(std::move(input.error()));
  if (auto crashed = crash_at(crash_point::before_effect_provider); !crashed) {
    return std::unexpected(crashed.error());
  }
  const auto looked_up = Clock::now();
  // The lookup and the mark of a started effect are one transaction: the
  // row is read where it is written.
  auto row = store.start_effect(execution_id, request.key, request.idempotency_key, *input);
  if (!row) return std::unexpected(store_err(row.error()));
  // A returned row is answered from the store without calling the provider. The input must match
  // the stored canonical text exactly and a result must be stored; the decoded result is then
  // traced as a journal hit.
  if (*row) {
    const store::EffectRow& stored = **row;
    if (stored.input != *input) {
      return std::unexpected(format_error(host_message::input_mismatch, execution_id, request.key));
    }
    if (!stored.result) {
      return std::unexpected(
          format_error(host_message::completed_without_result, execution_id, request.key));
    }
    auto value = nrx_state::encode::decode_value(*stored.result);
    if (!value) return std::unexpected(state_err(value.error()));
    trace::HostTraceEvent event;
    event.effect_key = request.key;
    // For a journal hit, elapsed runs from before the lookup, so it includes the store call.
    event.elapsed = since(looked_up);
    event.journal_hit = true;
    event.kind = trace::Kind::Effect;
    emit_trace(std::move(event));
    return HostResponse::effect_result(std::move(*value));
  }

  const auto called = Clock::now();
  // A provider error ends the drive with the row left started: the next drive
  // runs the effect again.
  auto value = effect_value(request.key, request.input);
  if (!value) return std::unexpected(std::move(value.error()));
  // Both outcomes are traced. A failed result returns before `after_effect_provider`, so that
  // crash point fires only for successful results.
  const bool failed = is_fail_result(*value);
  trace::HostTraceEvent event;
  event.effect_key = request.key;
  event.elapsed = since(called);
  event.kind = trace::Kind::Effect;
  emit_trace(std::move(event));
  if (failed) return HostResponse::effect_failed(std::string(kFailedMessage));
  if (auto crashed = crash_at(crash_point::after_effect_provider); !crashed) {
    return std::unexpected(crashed.error());
  }
  return HostResponse::effect_result(std::move(*value));
}

std::expected<Value, HostError> SqliteHost::effect_value(std::string_view key, const Value& input) {
  // Canned results are checked first, by effect key, and win over the provider. With neither a
  // canned result nor a provider, the request fails with no_effect.
  if (auto canned = canned_results.find(key); canned != canned_results.end()) return canned->second;
  if (!effect_provider_) return std::unexpected(format_error(host_message::no_effect, key));
  std::optional<std::string_view> program;
  if (invoked_as) program = *invoked_as;
  const EffectCaller caller{execution_id, program};
  return effect_provider_(key, input, caller);
}

std::expected<HostResponse, HostError> SqliteHost::persist_effect(
    const HostRequest::PersistEffect& request) {
  const auto& record = request.record;
  if (auto crashed = crash_at(crash_point::before_persist_effect); !crashed) {
    return std::unexpected(crashed.error());
  }
  auto result =
      canonical(record.result ? *record.result : Value::string(std::string(kFailedMessage)));
  if (!result) return std::unexpected(std::move(result.error()));
  const bool failed = record.outcome == nrx_core::protocol::EffectOutcome::Failed;
  // The started row is read inside the transaction that writes its outcome.
  auto written = store.finish_effect(execution_id, record.key, record.idempotency_key,
                                     failed ? store::EffectStatus::Failed : store::EffectStatus::Completed,
                                     std::move(*result));
  if (!written) return std::unexpected(store_err(written.error()));
  // A false result means no started row was found for this key, so the outcome is refused.
  if (!*written) return std::unexpected(format_error(host_message::effect_not_started, record.key));
  // This crash point is qualified by the effect key, so a plan can target one effect.
  if (auto crashed = crash_at(crash_point::after_persist_effect, record.key); !crashed) {
    return std::unexpected(crashed.error());
  }
  return HostResponse::ack();
}

std::expected<HostResponse, HostError> SqliteHost::register_timer(
    const HostRequest::RegisterTimer& request) {
  // Stored as a signed 64-bit integer.
  if (request.wake_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(format_error(host_message::timer_does_not_fit, request.wake_at_ms));
  }
  // A timer with no branch is registered with an empty branch name.
  const std::string_view branch = request.branch ? std::string_view(*request.branch) : "";
  auto written =
      store.register_timer(execution_id, branch, static_cast<std::int64_t>(request.wake_at_ms));
  if (!written) return std::unexpected(store_err(written.error()));
  if (auto crashed = crash_at(crash_point::after_register_timer); !crashed) {
    return std::unexpected(crashed.error());
  }
  return HostResponse::ack();
}

std::expected<HostResponse, HostError> SqliteHost::register_wait(
    const HostRequest::RegisterWait& request) {
  // The wait id and event name are stored under this execution. The ack follows only after the
  // write and the `after_register_wait` crash point.
  auto written =
      store.register_wait(request.wait.wait_id, execution_id, request.wait.event_name);
  if (!written) return std::unexpected(store_err(written.error()));
  if (auto crashed = crash_at(crash_point::after_register_wait); !crashed) {
    return std::unexpected(crashed.error());
  }
  return HostResponse::ack();
}

std::expected<HostResponse, HostError> SqliteHost::create_child(
    const HostRequest::CreateChild& request) {
  const auto& spec = request.child;
  // The child's artifact must be in `child_programs`. Its hash is read from its own envelope and
  // its args are encoded as a canonical array before anything is staged, so any failure leaves
  // `pending_child_` untouched.
  auto program = child_programs.find(spec.program_name);
  if (program == child_programs.end()) {
    return std::unexpected(format_error(host_message::no_child_artifact, spec.program_name));
  }
  auto hash = artifact_hash_of(program->second);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto args = canonical_array(spec.args);
  if (!args) return std::unexpected(std::move(args.error()));
  // Stored with the next checkpoint, in its transaction; a child announced
  // before and never checkpointed is dropped.
  pending_child_ =
      store::NewChild{spec.invoke_id,   execution_id,    spec.child_execution_id, spec.program_name,
                      std::move(*hash), program->second, std::move(*args)};
  // `pending_child_` holds one child, so a second `create_child` before a checkpoint replaces the
  // first.
  if (auto crashed = crash_at(crash_point::after_create_child); !crashed) {
    return std::unexpected(crashed.error());
  }
  return HostResponse::ack();
}

std::expected<HostResponse, HostError> SqliteHost::fetch_artifact(
    const HostRequest::FetchArtifact& request) {
  // Artifacts are looked up by hash. A store error and a missing row are reported as distinct
  // errors.
  auto body = store.artifact(request.hash);
  if (!body) return std::unexpected(store_err(body.error()));
  if (!*body) return std::unexpected(format_error(host_message::missing_artifact, request.hash));
  return HostResponse::artifact(std::move(**body));
}

}  // namespace nrx_host_sqlite
