// The execution driver: starts or resumes an execution on a SqliteHost and
// loops engine and host until the execution completes, fails, is cancelled or
// stays suspended. Timers fire at once (no clock is consulted), queued or
// supplied events are delivered, and children run in-process on the same host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine.hpp"
#include "engine/host-sqlite/host.hpp"
#include "engine/ir/artifact.hpp"
#include "engine/ir/caps.hpp"

namespace nrx_host_sqlite::runtime {

using nrx_core::engine::Engine;
using nrx_state::continuation::ExecutionStatus;

// Texts of the driver's own errors.
namespace message {
inline constexpr std::string_view unknown_execution = "unknown execution `{}`";
inline constexpr std::string_view budget_exhausted = "instruction budget exhausted";
inline constexpr std::string_view effect_branch = "effect branches are not wakes";
inline constexpr std::string_view child_without_result = "child `{}` completed without a result";
inline constexpr std::string_view child_no_stored_result = "child `{}` has no stored result";
inline constexpr std::string_view children_too_deep = "child executions nest deeper than {}";
inline constexpr std::string_view revision_out_of_range = "stored revision {} is out of range";
}  // namespace message

// Children run on the driver's stack, one drive inside another: this bounds
// how deeply executions may invoke one another within one drive.
inline constexpr std::uint32_t kMaxChildDepth = 64;

// The outcome of a drive.
struct RunResult {
  // Completed, failed, cancelled or suspended; running when the drive stopped
  // for the cancel of an execution it ran inside (the execution stays at its
  // last checkpoint).
  ExecutionStatus status = ExecutionStatus::Completed;
  std::optional<Value> result;
  std::optional<std::string> error;
  // The execution's latest stored checkpoint body and its revision (0 without one).
  std::optional<std::string> checkpoint;
  std::uint64_t revision = 0;
  // Set when this drive failed the execution for an engine error (a value of
  // the wrong kind, an exhausted budget, arguments the program cannot take,
  // a result that cannot be kept) rather than for the program's own uncaught
  // throw; `error` holds the engine's text, followed by the program's place
  // when the artifact has spans. A drive that finds the failure
  // already stored cannot tell which it was and leaves it clear.
  bool engine_error = false;
};

// What a delivery to a suspended execution did.
enum class Delivery : std::uint8_t {
  Delivered,  // the engine took a response and runs again
  Nothing,    // nothing can wake it now: it stays suspended
};

// An execution whose engine fails (an engine error, an exhausted instruction
// budget, a program that cannot start with its arguments) ends "failed" with
// the engine's message, stored as its final checkpoint; only host errors
// (effect providers, the store) end a drive with an error, leaving the
// execution at its last checkpoint.

// Stores the artifact, creates the execution with its arguments kept beside
// it, starts the engine and drives it.
std::expected<RunResult, HostError> start_execution_with_args(SqliteHost& host,
                                                              std::string_view artifact_text,
                                                              std::string_view execution_id,
                                                              std::vector<Value> args);

// Restores the execution from its latest checkpoint (or restarts it with its
// stored start arguments when it has none) and drives it. Without an artifact
// text the execution's stored artifact is used.
std::expected<RunResult, HostError> resume_execution(SqliteHost& host,
                                                     std::optional<std::string_view> artifact_text,
                                                     std::string_view execution_id);

// Drives the execution with cancel_requested set, so that it is cancelled
// once it suspends. When that drive ends in a host error (an effect that keeps
// failing, a checkpoint that cannot be restored) the cancel applies at the
// last stored checkpoint instead: a cancel always ends an execution that has
// not ended. A crash hook that fired is returned as it is.
std::expected<RunResult, HostError> cancel_execution(SqliteHost& host,
                                                     std::string_view execution_id);

// The execution at the root of the tree of children that holds `execution_id`
// (itself when it is no child): a child is driven inside its parent's drive,
// so whoever keeps drives apart keeps the whole tree's apart.
std::expected<std::string, HostError> root_execution(store::Store& store,
                                                     std::string_view execution_id);

// Loops the engine and the host until the execution ends or stays suspended.
std::expected<RunResult, HostError> drive(SqliteHost& host, Engine engine);

std::expected<Engine, HostError> restore_engine(SqliteHost& host, nrx_ir::Artifact artifact,
                                                std::string_view body, std::uint64_t revision,
                                                const nrx_ir::EngineCaps& caps);

// Deliveries to a suspended execution of the host's current execution id.
std::expected<Delivery, HostError> deliver_event(SqliteHost& host, Engine& engine,
                                                 std::string_view wait_id, bool group_mode);
std::expected<Delivery, HostError> deliver_timer(SqliteHost& host, Engine& engine,
                                                 std::optional<std::string_view> branch);
std::expected<Delivery, HostError> deliver_child(SqliteHost& host, Engine& engine,
                                                 std::string_view invoke_id,
                                                 std::optional<std::string_view> branch);
std::expected<Delivery, HostError> apply_child_result(SqliteHost& host, Engine& engine,
                                                      std::string_view result_text,
                                                      std::optional<std::string_view> branch);

// The RunResult of the host's current execution, with its latest checkpoint.
std::expected<RunResult, HostError> finish(SqliteHost& host, ExecutionStatus status,
                                           std::optional<Value> result,
                                           std::optional<std::string> error);

}  // namespace nrx_host_sqlite::runtime
