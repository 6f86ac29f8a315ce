#include "engine/host-sqlite/store.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace nrx_host_sqlite::store {

namespace {

// Every SQL text of the store. Data only ever reaches SQLite as bound parameters.
namespace sql {

// The eight engine tables, then what later versions added. Only additions:
// the eight tables keep their columns so that existing files stay readable.
constexpr std::string_view schema = R"(
CREATE TABLE IF NOT EXISTS artifact (
  hash TEXT PRIMARY KEY,
  body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS execution (
  id TEXT PRIMARY KEY,
  artifact_hash TEXT NOT NULL,
  revision INTEGER NOT NULL,
  status TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS checkpoint (
  execution_id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS effect (
  execution_id TEXT NOT NULL,
  key TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  status TEXT NOT NULL,
  input TEXT NOT NULL,
  result TEXT,
  PRIMARY KEY (execution_id, key)
);
CREATE TABLE IF NOT EXISTS wait (
  id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL,
  event_name TEXT NOT NULL,
  status TEXT NOT NULL,
  payload TEXT
);
CREATE TABLE IF NOT EXISTS event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  execution_id TEXT NOT NULL,
  name TEXT NOT NULL,
  payload TEXT NOT NULL,
  consumed INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS timer (
  execution_id TEXT NOT NULL,
  branch TEXT NOT NULL,
  wake_at_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  PRIMARY KEY (execution_id, branch)
);
CREATE TABLE IF NOT EXISTS child (
  invoke_id TEXT PRIMARY KEY,
  parent_execution_id TEXT NOT NULL,
  child_execution_id TEXT NOT NULL,
  program_name TEXT NOT NULL,
  artifact_hash TEXT NOT NULL,
  args_json TEXT,
  status TEXT NOT NULL,
  result_json TEXT
);
CREATE TABLE IF NOT EXISTS execution_args (
  execution_id TEXT PRIMARY KEY,
  args_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS child_by_child_execution ON child(child_execution_id);
CREATE INDEX IF NOT EXISTS wait_by_execution ON wait(execution_id, status, id);
CREATE INDEX IF NOT EXISTS event_by_execution_name ON event(execution_id, name, consumed);
)";

constexpr std::string_view begin_deferred = "BEGIN DEFERRED";
// A read followed by writes: taking the write lock first keeps a concurrent
// writer from invalidating the read, and lets the busy timeout apply.
constexpr std::string_view begin_immediate = "BEGIN IMMEDIATE";

constexpr std::string_view execution =
    "SELECT id, artifact_hash, revision, status FROM execution WHERE id = ?1";
constexpr std::string_view checkpoint =
    "SELECT revision, body FROM checkpoint WHERE execution_id = ?1";
constexpr std::string_view artifact = "SELECT body FROM artifact WHERE hash = ?1";
constexpr std::string_view effect =
    "SELECT key, idempotency_key, status, input, result FROM effect "
    "WHERE execution_id = ?1 AND key = ?2";
constexpr std::string_view timer =
    "SELECT execution_id, branch, wake_at_ms, status FROM timer "
    "WHERE execution_id = ?1 AND branch = ?2";
constexpr std::string_view pending_wait =
    "SELECT id, execution_id, event_name, status, payload FROM wait "
    "WHERE execution_id = ?1 AND status = 'pending' ORDER BY id LIMIT 1";
constexpr std::string_view pending_timer =
    "SELECT execution_id, branch, wake_at_ms, status FROM timer "
    "WHERE execution_id = ?1 AND status = 'pending' ORDER BY branch LIMIT 1";
constexpr std::string_view execution_args =
    "SELECT args_json FROM execution_args WHERE execution_id = ?1";

constexpr std::string_view write_artifact =
    "INSERT INTO artifact(hash, body) VALUES (?1, ?2) "
    "ON CONFLICT(hash) DO UPDATE SET body = excluded.body";
constexpr std::string_view create_execution =
    "INSERT INTO execution(id, artifact_hash, revision, status) VALUES (?1, ?2, 0, 'running')";
constexpr std::string_view insert_execution_args =
    "INSERT INTO execution_args(execution_id, args_json) VALUES (?1, ?2)";
constexpr std::string_view mark_effect_started =
    "INSERT INTO effect(execution_id, key, idempotency_key, status, input, result) "
    "VALUES (?1, ?2, ?3, 'started', ?4, NULL) "
    "ON CONFLICT(execution_id, key) DO UPDATE SET idempotency_key = excluded.idempotency_key, "
    "input = excluded.input, status = 'started', result = NULL";
constexpr std::string_view enqueue_event =
    "INSERT INTO event(execution_id, name, payload, consumed) VALUES (?1, ?2, ?3, 0)";
constexpr std::string_view pending_wait_event_name =
    "SELECT event_name FROM wait WHERE id = ?1 AND status = 'pending'";
constexpr std::string_view oldest_event =
    "SELECT id, payload FROM event "
    "WHERE execution_id = ?1 AND name = ?2 AND consumed = 0 ORDER BY id LIMIT 1";
constexpr std::string_view consume_event = "UPDATE event SET consumed = 1 WHERE id = ?1";
constexpr std::string_view write_wait =
    "UPDATE wait SET status = 'resolved', payload = ?1 WHERE id = ?2";
constexpr std::string_view write_timer =
    "UPDATE timer SET status = 'resolved' WHERE execution_id = ?1 AND branch = ?2";
constexpr std::string_view write_effect =
    "INSERT INTO effect(execution_id, key, idempotency_key, status, input, result) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(execution_id, key) DO UPDATE SET idempotency_key = excluded.idempotency_key, "
    "status = excluded.status, input = excluded.input, result = excluded.result";
constexpr std::string_view insert_child =
    "INSERT INTO child(invoke_id, parent_execution_id, child_execution_id, program_name, "
    "artifact_hash, args_json, status, result_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'ready', NULL)";
constexpr std::string_view complete_child =
    "UPDATE child SET status = 'completed', result_json = ?1 WHERE child_execution_id = ?2";
constexpr std::string_view write_checkpoint =
    "INSERT INTO checkpoint(execution_id, revision, body) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(execution_id) DO UPDATE SET revision = excluded.revision, body = excluded.body";
constexpr std::string_view update_execution =
    "UPDATE execution SET revision = ?1, status = ?2 WHERE id = ?3";

}  // namespace sql

// SQLite settings in the order they must be applied: WAL before the
// synchronous level, which WAL interprets per connection.
constexpr std::string_view pragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = FULL",
    "PRAGMA foreign_keys = ON",
};
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

template <class T>
using Found = std::expected<std::optional<T>, StoreError>;

std::expected<void, StoreError> empty_input_check(std::string_view input) {
  if (input.empty())
    return std::unexpected(StoreError{std::string(message::effect_input_required)});
  return {};
}

// Row readers: each takes its row's columns by position, in field order.

std::expected<ExecutionRow, StoreError> read_execution(const Query& row) {
  RowReader column(row);
  return column.finish(
      ExecutionRow{column.text(0), column.text(1), column.integer(2), column.text(3)});
}

std::expected<CheckpointRow, StoreError> read_checkpoint(const Query& row) {
  RowReader column(row);
  return column.finish(CheckpointRow{column.integer(0), column.text(1)});
}

std::expected<std::string, StoreError> read_text(const Query& row) {
  RowReader column(row);
  return column.finish(column.text(0));
}

std::expected<EffectRow, StoreError> read_effect(const Query& row) {
  RowReader column(row);
  return column.finish(EffectRow{column.text(0), column.text(1), column.text(2), column.text(3),
                                 column.optional_text(4)});
}

std::expected<WaitRow, StoreError> read_wait(const Query& row) {
  RowReader column(row);
  return column.finish(WaitRow{column.text(0), column.text(1), column.text(2), column.text(3),
                               column.optional_text(4)});
}

std::expected<TimerRow, StoreError> read_timer(const Query& row) {
  RowReader column(row);
  return column.finish(TimerRow{column.text(0), column.text(1), column.integer(2), column.text(3)});
}

std::expected<ChildRow, StoreError> read_child(const Query& row) {
  RowReader column(row);
  return column.finish(ChildRow{column.text(0), column.text(1), column.text(2), column.text(3),
                                column.text(4), column.optional_text(5), column.text(6),
                                column.optional_text(7)});
}

struct QueuedEvent {
  std::int64_t id = 0;
  std::string payload;
};

std::expected<QueuedEvent, StoreError> read_event(const Query& row) {
  RowReader column(row);
  return column.finish(QueuedEvent{column.integer(0), column.text(1)});
}

// Steps a prepared query once and reads its first row, if any.
template <class Reader>
auto first_row(std::expected<Query, StoreError> query, Reader reader)
    -> Found<typename std::invoke_result_t<Reader, const Query&>::value_type> {
  using Row = typename std::invoke_result_t<Reader, const Query&>::value_type;
  if (!query) return std::unexpected(std::move(query.error()));
  auto has_row = query->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::optional<Row>();
  auto row = reader(*query);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<Row>(std::move(*row));
}

}  // namespace

std::expected<Store, StoreError> Store::open(const std::string& path) {
  if (auto made = make_parent_directories(path); !made) return std::unexpected(made.error());
  auto conn = open_connection(path, open_flags);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (sqlite3_busy_timeout(conn->get(), static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
    return std::unexpected(last_error(conn->get()));
  }
  for (const std::string_view pragma : pragmas) {
    if (auto done = exec_batch(conn->get(), pragma); !done) return std::unexpected(done.error());
  }
  if (auto done = exec_batch(conn->get(), sql::schema); !done) return std::unexpected(done.error());
  return Store(std::move(*conn));
}

std::expected<Query, StoreError> Store::query(std::string_view text,
                                              std::initializer_list<Param> params) {
  return statements_.query(text, std::span<const Param>(params.begin(), params.size()));
}

std::expected<void, StoreError> Store::execute(std::string_view text,
                                               std::initializer_list<Param> params) {
  return statements_.run(text, std::span<const Param>(params.begin(), params.size()));
}

std::expected<Transaction, StoreError> Store::begin(std::string_view begin_sql) {
  return Transaction::begin(statements_, conn_.get(), begin_sql);
}

Found<ExecutionRow> Store::execution(std::string_view execution_id) {
  return first_row(query(sql::execution, {execution_id}), read_execution);
}

Found<CheckpointRow> Store::checkpoint(std::string_view execution_id) {
  return first_row(query(sql::checkpoint, {execution_id}), read_checkpoint);
}

Found<std::string> Store::artifact(std::string_view hash) {
  return first_row(query(sql::artifact, {hash}), read_text);
}

Found<EffectRow> Store::effect(std::string_view execution_id, std::string_view key) {
  return first_row(query(sql::effect, {execution_id, key}), read_effect);
}

Found<TimerRow> Store::timer(std::string_view execution_id, std::string_view branch) {
  return first_row(query(sql::timer, {execution_id, branch}), read_timer);
}

Found<WaitRow> Store::wait_query(std::string_view text, std::initializer_list<Param> params) {
  return first_row(query(text, params), read_wait);
}

Found<ChildRow> Store::child_query(std::string_view text, std::initializer_list<Param> params) {
  return first_row(query(text, params), read_child);
}

Found<WaitRow> Store::pending_wait(std::string_view execution_id) {
  return first_row(query(sql::pending_wait, {execution_id}), read_wait);
}

Found<TimerRow> Store::pending_timer(std::string_view execution_id) {
  return first_row(query(sql::pending_timer, {execution_id}), read_timer);
}

Found<std::string> Store::execution_args(std::string_view execution_id) {
  return first_row(query(sql::execution_args, {execution_id}), read_text);
}

std::expected<void, StoreError> Store::write_artifact(std::string_view hash,
                                                      std::string_view body) {
  return execute(sql::write_artifact, {hash, body});
}

std::expected<void, StoreError> Store::create_execution(std::string_view execution_id,
                                                        std::string_view artifact_hash) {
  return execute(sql::create_execution, {execution_id, artifact_hash});
}

std::expected<void, StoreError> Store::mark_effect_started(std::string_view execution_id,
                                                           std::string_view key,
                                                           std::string_view idempotency_key,
                                                           std::string_view input) {
  if (auto checked = empty_input_check(input); !checked) return checked;
  return execute(sql::mark_effect_started, {execution_id, key, idempotency_key, input});
}

std::expected<void, StoreError> Store::enqueue_event(std::string_view execution_id,
                                                     std::string_view name,
                                                     std::string_view payload) {
  return execute(sql::enqueue_event, {execution_id, name, payload});
}

std::expected<void, StoreError> Store::insert_execution(std::string_view execution_id,
                                                        std::string_view artifact_hash,
                                                        std::string_view args_json) {
  if (auto done = execute(sql::create_execution, {execution_id, artifact_hash}); !done) return done;
  return execute(sql::insert_execution_args, {execution_id, args_json});
}

std::expected<void, StoreError> Store::create_execution_with_args(std::string_view execution_id,
                                                                  std::string_view artifact_hash,
                                                                  std::string_view args_json) {
  auto transaction = begin(sql::begin_deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto done = insert_execution(execution_id, artifact_hash, args_json); !done) return done;
  return transaction->commit();
}

std::expected<void, StoreError> Store::start_execution(std::string_view execution_id,
                                                       std::string_view artifact_hash,
                                                       std::string_view artifact_body,
                                                       std::string_view args_json) {
  auto transaction = begin(sql::begin_deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto done = execute(sql::write_artifact, {artifact_hash, artifact_body}); !done) return done;
  if (auto done = insert_execution(execution_id, artifact_hash, args_json); !done) return done;
  return transaction->commit();
}

Found<std::string> Store::take_event_for_wait(std::string_view execution_id,
                                              std::string_view wait_id) {
  auto transaction = begin(sql::begin_immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto event_name = first_row(query(sql::pending_wait_event_name, {wait_id}), read_text);
  if (!event_name) return std::unexpected(std::move(event_name.error()));
  if (!*event_name) return std::optional<std::string>();

  auto event = first_row(query(sql::oldest_event, {execution_id, **event_name}), read_event);
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event) return std::optional<std::string>();

  auto done = execute(sql::consume_event, {(*event)->id});
  if (done) done = execute(sql::write_wait, {(*event)->payload, wait_id});
  if (done) done = transaction->commit();
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional<std::string>(std::move((*event)->payload));
}

std::expected<void, StoreError> Store::write_wait(std::string_view wait_id,
                                                  std::string_view payload) {
  auto transaction = begin(sql::begin_deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto done = execute(sql::write_wait, {payload, wait_id}); !done) return done;
  return transaction->commit();
}

std::expected<void, StoreError> Store::write_timer(std::string_view execution_id,
                                                   std::string_view branch) {
  auto transaction = begin(sql::begin_deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto done = execute(sql::write_timer, {execution_id, branch}); !done) return done;
  return transaction->commit();
}

std::expected<void, StoreError> Store::write_effect(std::string_view execution_id,
                                                    std::string_view key,
                                                    std::string_view idempotency_key,
                                                    std::string_view input, std::string_view status,
                                                    const std::optional<std::string>& result) {
  if (auto checked = empty_input_check(input); !checked) return checked;
  auto transaction = begin(sql::begin_deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto done = execute(sql::write_effect,
                      {execution_id, key, idempotency_key, status, input, nullable(result)});
  if (!done) return done;
  return transaction->commit();
}

std::expected<void, StoreError> Store::write_snapshot(const Snapshot& snapshot) {
  if (snapshot.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        StoreError{fmt::format(fmt::runtime(message::revision_too_large), snapshot.revision)});
  }
  const auto revision = static_cast<std::int64_t>(snapshot.revision);

  auto transaction = begin(sql::begin_deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (const auto& child = snapshot.new_child) {
    auto done = execute(sql::write_artifact, {child->artifact_hash, child->artifact_body});
    if (!done) return done;
    done = execute(sql::insert_child,
                   {child->invoke_id, child->parent_execution_id, child->child_execution_id,
                    child->program_name, child->artifact_hash, nullable(child->args_json)});
    if (!done) return done;
  }
  if (const auto& completed = snapshot.completed_child) {
    auto done =
        execute(sql::complete_child, {completed->result_json, completed->child_execution_id});
    if (!done) return done;
  }
  auto done = execute(sql::write_checkpoint, {snapshot.execution_id, revision, snapshot.body});
  if (!done) return done;
  done = execute(sql::update_execution, {revision, snapshot.status, snapshot.execution_id});
  if (!done) return done;
  return transaction->commit();
}

}  // namespace nrx_host_sqlite::store
