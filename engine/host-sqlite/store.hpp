// The engine's durable memory: executions, their latest checkpoints, effects,
// event waits, queued events, timers, child executions and artifacts in one
// SQLite file. Bodies and payloads are opaque text here.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host-sqlite/commit_group.hpp"
#include "engine/state/continuation.hpp"

namespace nrx_host_sqlite::store {

using nrx_state::continuation::ExecutionStatus;

// The status words of the effect, wait, timer and child tables, each with its
// one text form. An execution row holds an ExecutionStatus word. Rows carry
// the words as stored, so a word no version writes still reads.
enum class EffectStatus : std::uint8_t { Started, Completed, Failed };
enum class WaitStatus : std::uint8_t { Pending, Resolved };  // waits and timers
enum class ChildStatus : std::uint8_t { Ready, Completed };

std::string_view to_string(EffectStatus status);
std::string_view to_string(WaitStatus status);
std::string_view to_string(ChildStatus status);

struct ExecutionRow {
  std::string id;
  std::string artifact_hash;
  std::int64_t revision = 0;
  std::string status;
};

struct CheckpointRow {
  std::int64_t revision = 0;
  std::string body;
};

struct EffectRow {
  std::string key;
  std::string idempotency_key;
  std::string status;
  std::string input;
  std::optional<std::string> result;
};

struct WaitRow {
  std::string id;
  std::string execution_id;
  std::string event_name;
  std::string status;
  std::optional<std::string> payload;
};

struct TimerRow {
  std::string execution_id;
  std::string branch;
  std::int64_t wake_at_ms = 0;
  std::string status;
};

struct ChildRow {
  std::string invoke_id;
  std::string parent_execution_id;
  std::string child_execution_id;
  std::string program_name;
  std::string artifact_hash;
  std::optional<std::string> args_json;
  std::string status;
  std::optional<std::string> result_json;
};

struct NewChild {
  std::string invoke_id;
  std::string parent_execution_id;
  std::string child_execution_id;
  std::string program_name;
  std::string artifact_hash;
  std::string artifact_body;
  std::optional<std::string> args_json;
};

struct CompletedChild {
  std::string child_execution_id;
  std::string result_json;
};

// What one checkpoint writes, atomically.
struct Snapshot {
  std::string execution_id;
  ExecutionStatus status = ExecutionStatus::Runnable;
  std::string body;
  std::optional<NewChild> new_child;
  std::optional<CompletedChild> completed_child;
  std::uint64_t revision = 0;
};

// One connection to one database file, used by one thread at a time. Every
// statement is prepared once per connection and kept until the store is
// dropped. Every write is durable when it returns, and commits together with
// the writes of other connections to the file in this process that are ready
// at the same moment.
class Store {
 public:
  // Creates missing parent directories, opens the file, sets the pragmas and
  // creates the schema; opening an existing file changes no row.
  static std::expected<Store, StoreError> open(const std::string& path);
  // A connection to the file of an open store, with the store's settings,
  // for the file's commit group to write through (CommitGroup::dedicate).
  static std::expected<Connection, StoreError> open_writer(const std::string& path);

  // The connection itself, for tests and benchmarks that read the file or
  // change its settings; every statement over the engine's tables is an
  // operation of the store.
  sqlite3* conn() const { return conn_.get(); }

  // Lookups: none when no row matches.
  std::expected<std::optional<ExecutionRow>, StoreError> execution(std::string_view execution_id);
  std::expected<std::optional<CheckpointRow>, StoreError> checkpoint(std::string_view execution_id);
  std::expected<std::optional<std::string>, StoreError> artifact(std::string_view hash);
  std::expected<std::optional<EffectRow>, StoreError> effect(std::string_view execution_id,
                                                             std::string_view key);
  std::expected<std::optional<TimerRow>, StoreError> timer(std::string_view execution_id,
                                                           std::string_view branch);
  std::expected<std::optional<WaitRow>, StoreError> wait(std::string_view wait_id);
  // The child row of an invocation, and the one whose child execution is
  // `child_execution_id` (none for an execution that is no child).
  std::expected<std::optional<ChildRow>, StoreError> child(std::string_view invoke_id);
  std::expected<std::optional<ChildRow>, StoreError> child_of(std::string_view child_execution_id);
  // The execution's first pending wait by id, and first pending timer by branch.
  std::expected<std::optional<WaitRow>, StoreError> pending_wait(std::string_view execution_id);
  std::expected<std::optional<TimerRow>, StoreError> pending_timer(std::string_view execution_id);
  // The value-JSON array of the arguments the execution was started with; none
  // for an execution created without them.
  std::expected<std::optional<std::string>, StoreError> execution_args(
      std::string_view execution_id);
  // Every execution row, children included, in the table's own order.
  std::expected<std::vector<ExecutionRow>, StoreError> executions();

  // Single statements, each committed on its own.
  std::expected<void, StoreError> write_artifact(std::string_view hash, std::string_view body);
  std::expected<void, StoreError> create_execution(std::string_view execution_id,
                                                   std::string_view artifact_hash);
  std::expected<void, StoreError> mark_effect_started(std::string_view execution_id,
                                                      std::string_view key,
                                                      std::string_view idempotency_key,
                                                      std::string_view input);
  std::expected<void, StoreError> enqueue_event(std::string_view execution_id,
                                                std::string_view name, std::string_view payload);
  // A pending timer of the execution's branch (empty outside a group); one
  // registered again gets the new wake time and is pending again.
  std::expected<void, StoreError> register_timer(std::string_view execution_id,
                                                 std::string_view branch, std::int64_t wake_at_ms);
  // A pending wait without payload; one registered again is reset to that.
  std::expected<void, StoreError> register_wait(std::string_view wait_id,
                                                std::string_view execution_id,
                                                std::string_view event_name);

  // One transaction each: all of it is committed or none of it.
  // The execution row (revision 0, "running") together with its start arguments.
  std::expected<void, StoreError> create_execution_with_args(std::string_view execution_id,
                                                             std::string_view artifact_hash,
                                                             std::string_view args_json);
  // The same with the artifact stored (its body replaced) beside it: a start
  // on an existing id changes nothing, the artifact included.
  std::expected<void, StoreError> start_execution(std::string_view execution_id,
                                                  std::string_view artifact_hash,
                                                  std::string_view artifact_body,
                                                  std::string_view args_json);
  // Consumes the oldest queued event of the execution named like the pending
  // wait and resolves the wait with its payload, which is returned. None, and
  // nothing changed, when the wait is not pending or no such event is queued.
  std::expected<std::optional<std::string>, StoreError> take_event_for_wait(
      std::string_view execution_id, std::string_view wait_id);
  std::expected<void, StoreError> write_wait(std::string_view wait_id, std::string_view payload);
  std::expected<void, StoreError> write_timer(std::string_view execution_id,
                                              std::string_view branch);
  std::expected<void, StoreError> write_effect(std::string_view execution_id, std::string_view key,
                                               std::string_view idempotency_key,
                                               std::string_view input, EffectStatus status,
                                               const std::optional<std::string>& result);
  std::expected<void, StoreError> write_snapshot(const Snapshot& snapshot);

  // The effect row of (execution, key) read and, when the effect is to run,
  // marked started, in one transaction: a row whose input differs or that is
  // completed is returned as found and nothing is written; otherwise the row
  // is (re)written as started and none is returned.
  std::expected<std::optional<EffectRow>, StoreError> start_effect(std::string_view execution_id,
                                                                   std::string_view key,
                                                                   std::string_view idempotency_key,
                                                                   std::string_view input);
  // The outcome of a started effect, written with the input its row holds, in
  // one transaction with the read of that row; false, writing nothing, when
  // there is no row.
  std::expected<bool, StoreError> finish_effect(std::string_view execution_id, std::string_view key,
                                                std::string_view idempotency_key, EffectStatus status,
                                                const std::optional<std::string>& result);

 private:
  explicit Store(Connection conn) : conn_(std::move(conn)), statements_(conn_.get()) {}

  std::expected<Query, StoreError> query(std::string_view sql, std::initializer_list<Param> params);
  // One statement, committed on its own (through the file's commit group).
  std::expected<void, StoreError> write(std::string_view sql, std::initializer_list<Param> params);
  // The two inserts of a new execution, inside a commit's transaction.
  static std::expected<void, StoreError> insert_execution(StatementCache& statements,
                                                          std::string_view execution_id,
                                                          std::string_view artifact_hash,
                                                          std::string_view args_json);

  // Declared before the cache so that statements are finalised before the
  // connection closes.
  Connection conn_;
  StatementCache statements_;
};

}  // namespace nrx_host_sqlite::store
