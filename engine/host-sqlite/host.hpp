// The SQLite-backed host of one execution: it answers every request of the
// engine from the engine store, committing what a request writes before it
// answers. Effects reach the outside world only through the installed
// EffectProvider.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/protocol.hpp"
#include "engine/host-sqlite/crash.hpp"
#include "engine/host-sqlite/store.hpp"
#include "engine/host/host.hpp"
#include "engine/ir/error.hpp"
#include "engine/state/continuation.hpp"
#include "engine/state/error.hpp"
#include "engine/state/value.hpp"

namespace nrx_host_sqlite {

using nrx_core::protocol::HostRequest;
using nrx_core::protocol::HostResponse;
using nrx_host::HostError;
using nrx_state::continuation::Continuation;
using nrx_state::continuation::ExecutionStatus;
using nrx_state::value::Value;

namespace trace {

enum class Kind : std::uint8_t { Checkpoint, Effect, Restore };

// What the host reports after each committed checkpoint, each answered effect
// and each restore.
struct HostTraceEvent {
  std::optional<std::uint64_t> revision;
  std::optional<std::uint64_t> bytes;  // length of the checkpoint body
  std::optional<std::string> body;     // only when the host's trace_bodies is set
  std::optional<std::string> effect_key;
  std::chrono::nanoseconds elapsed{0};
  bool journal_hit = false;  // answered from the effect's stored completed row
  bool suspended = false;    // a checkpoint of a suspended execution
  Kind kind = Kind::Checkpoint;
};

}  // namespace trace

// The execution an effect runs for: the one driven at that moment, which is a
// child's own inside its parent's drive.
struct EffectCaller {
  std::string_view execution_id;
  // The program a child was invoked as; none for an execution started on its own.
  std::optional<std::string_view> invoked_as;
};

// Runs one effect: (effect key, input, the execution it runs for) to its
// result. May keep state between calls and be moved to another thread.
using EffectProvider = std::move_only_function<std::expected<Value, HostError>(
    std::string_view key, const Value& input, const EffectCaller& caller)>;
// Whether a cancel of the execution was asked while a drive of it runs.
using CancelAsked = std::move_only_function<bool(std::string_view execution_id)>;
using TraceSink = std::move_only_function<void(trace::HostTraceEvent)>;

// Texts of the host's own errors.
namespace host_message {
inline constexpr std::string_view persist_requires_staged =
    "persist requires a staged continuation";
inline constexpr std::string_view snapshot_not_object = "continuation snapshot must be an object";
inline constexpr std::string_view input_mismatch = "effect {}:{} input mismatch";
inline constexpr std::string_view completed_without_result =
    "effect {}:{} completed without a result";
inline constexpr std::string_view no_effect = "no effect for `{}`";
inline constexpr std::string_view effect_not_started = "effect {} was not started";
inline constexpr std::string_view timer_does_not_fit = "timer wakeAt {} does not fit";
inline constexpr std::string_view no_child_artifact = "no child artifact for `{}`";
inline constexpr std::string_view missing_artifact = "missing artifact `{}`";
inline constexpr std::string_view crashed_at = "crashed at {}";
}  // namespace host_message

// A provider result of exactly this text fails the effect inside the program,
// with this message.
inline constexpr std::string_view kFailResult = "__fail__";
inline constexpr std::string_view kFailedMessage = "failed";

// A host error from one of the message formats.
template <class... Args>
HostError format_error(fmt::format_string<Args...> format, Args&&... args) {
  return HostError{fmt::format(format, std::forward<Args>(args)...)};
}

// Lower errors become host errors carrying their display text.
HostError store_err(const store::StoreError& error);
HostError state_err(const nrx_state::error::StateError& error);
HostError core_err(const nrx_core::error::CoreError& error);
HostError core_err(const nrx_ir::IrError& error);
HostError core_err(const nrx_state::error::StateError& error);
// The value JSON text of a value.
std::expected<std::string, HostError> canonical(const Value& value);
// A JSON array of the values' value JSON: stored argument lists.
std::expected<std::string, HostError> canonical_array(const std::vector<Value>& values);

// One host serves one drive at a time, on one thread; it creates no threads,
// takes no locks and reads the clock only to time trace events.
class SqliteHost {
 public:
  // Opens (creating when absent) the engine store at `path`.
  static std::expected<SqliteHost, HostError> open(const std::string& path,
                                                   std::string_view execution_id);
  // A host on a store opened before, such as a connection kept between
  // drives; the caller may take it back with std::move(host.store) after.
  static SqliteHost on(store::Store opened, std::string_view execution_id) {
    return SqliteHost(std::move(opened), execution_id);
  }

  // The host's only connection; callers may queue events and read rows through it.
  store::Store store;
  // The execution served: every row the host writes carries it. The driver
  // sets it, and swaps it around the drive of a child.
  std::string execution_id;
  // The program the served execution was invoked as when it is a child; none
  // for one started on its own. Set and swapped by the driver with the id.
  std::optional<std::string> invoked_as;

  // Set by the host's users before a drive.
  // Effects answered with a copy of the value instead of the provider.
  std::map<std::string, Value, std::less<>> canned_results;
  // Program name to artifact JSON: what an Invoke may name.
  std::map<std::string, std::string, std::less<>> child_programs;
  Crash crash;
  // A payload sent for the event named `supplied_event`: it answers the first
  // registered wait of the driven execution for that name, and no other.
  std::optional<Value> supplied_payload;
  std::optional<std::string> supplied_event;
  // A pending event wait without a queued event may be answered at once: with
  // the supplied payload when one is held, else with "ok".
  bool payload_armed = true;
  // Cancel the execution once it is suspended.
  bool cancel_requested = false;
  // Asked at every durable boundary of a drive with the executions it runs
  // (the driven one and those it runs inside): a cancel asked of one of them
  // while the drive runs stops the drive there, and the execution asked is
  // cancelled. Without it no cancel arrives during a drive.
  CancelAsked cancel_asked;
  // Checkpoint and restore trace events carry the checkpoint body.
  bool trace_bodies = false;

  // Each replaces (and drops) the callback installed before.
  void set_effect_provider(EffectProvider provider) { effect_provider_ = std::move(provider); }
  void set_trace(TraceSink sink) { trace_sink_ = std::move(sink); }
  bool has_trace() const { return static_cast<bool>(trace_sink_); }

  // Performs one request; its writes are committed before it answers.
  std::expected<HostResponse, HostError> handle(HostRequest request);

  // Keeps the continuation's JSON, status and exported result for the next
  // persist_checkpoint. Nothing changes on failure.
  std::expected<void, HostError> stage_continuation(const Continuation& continuation);

  // Forgets what an abandoned drive staged or announced: a drive that ended
  // early must not hand its child or state to the next drive's checkpoint.
  void discard_staged();

  // Passes a crash point; "crashed at {}" when the hook fires there.
  std::expected<void, HostError> crash_at(std::string_view point,
                                          std::optional<std::string_view> qualifier = std::nullopt);

  // Hands the event to the trace sink; dropped when none is installed.
  void emit_trace(trace::HostTraceEvent event);

 private:
  explicit SqliteHost(store::Store opened, std::string_view id)
      : store(std::move(opened)), execution_id(id) {}

  std::expected<HostResponse, HostError> persist_checkpoint(
      const HostRequest::PersistCheckpoint& request);
  std::expected<std::string, HostError> checkpoint_body(std::uint64_t revision) const;
  std::expected<std::optional<store::CompletedChild>, HostError> completed_child();
  std::expected<HostResponse, HostError> run_effect(const HostRequest::RunEffect& request);
  std::expected<Value, HostError> effect_value(std::string_view key, const Value& input);
  std::expected<HostResponse, HostError> persist_effect(const HostRequest::PersistEffect& request);
  std::expected<HostResponse, HostError> register_timer(const HostRequest::RegisterTimer& request);
  std::expected<HostResponse, HostError> register_wait(const HostRequest::RegisterWait& request);
  std::expected<HostResponse, HostError> create_child(const HostRequest::CreateChild& request);
  std::expected<HostResponse, HostError> fetch_artifact(const HostRequest::FetchArtifact& request);

  EffectProvider effect_provider_;
  TraceSink trace_sink_;
  // Continuation JSON staged by the driver, with the revision it was encoded with.
  std::optional<std::string> staged_continuation_;
  std::uint64_t staged_revision_ = 0;
  std::optional<Value> staged_result_;
  // Announced by create_child; stored with the next checkpoint.
  std::optional<store::NewChild> pending_child_;
  ExecutionStatus staged_status_ = ExecutionStatus::Runnable;
};
static_assert(nrx_host::Host<SqliteHost>);

}  // namespace nrx_host_sqlite
