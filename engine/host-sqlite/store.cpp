/*
 * Stores the engine's state in one SQLite file and turns each engine operation into cached,
 * parameter-bound statements. Store::open makes the parent directories, opens and configures a
 * connection, then creates any missing tables. Reads run on the Store's own StatementCache through
 * first_row or all_rows, and each result row goes through a RowReader-based reader. Writes are
 * works handed to statements_.commit, which may run them on another connection of the same file,
 * so each work uses only the cache it is given. Operations of several statements run inside one
 * work, so that either all of their changes commit or none do.
 */
#include "engine/host-sqlite/store.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace nrx_host_sqlite::store {

// The words returned here are the values stored in status columns and compared in SQL
// (start_effect binds the completed word as ?6), so changing one leaves existing rows unmatched.
std::string_view to_string(EffectStatus status) {
  switch (status) {
    case EffectStatus::Started: return "started";
    case EffectStatus::Completed: return "completed";
    case EffectStatus::Failed: return "failed";
  }
  std::unreachable();
}

// The same two words serve both waits and timers: register_timer binds Pending, and write_timer
// binds Resolved.
std::string_view to_string(WaitStatus status) {
  switch (status) {
    case WaitStatus::Pending: return "pending";
    case WaitStatus::Resolved: return "resolved";
  }
  std::unreachable();
}

// A child row is inserted as ready by write_snapshot and later set to completed by complete_child.
std::string_view to_string(ChildStatus status) {
  switch (status) {
    case ChildStatus::Ready: return "ready";
    case ChildStatus::Completed: return "completed";
  }
  std::unreachable();
}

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

// Each lookup binds its key as ?1 (and ?2) and is read through first_row, so a key with no row
// gives an empty optional rather than an error.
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
constexpr std::string_view wait =
    "SELECT id, execution_id, event_name, status, payload FROM wait WHERE id = ?1";
constexpr std::string_view child =
    "SELECT invoke_id, parent_execution_id, child_execution_id, program_name, artifact_hash, "
    "args_json, status, result_json FROM child WHERE invoke_id = ?1";
// Served by the child_by_child_execution index; first_row reads only the first match when several
// children share a child_execution_id.
constexpr std::string_view child_of =
    "SELECT invoke_id, parent_execution_id, child_execution_id, program_name, artifact_hash, "
    "args_json, status, result_json FROM child WHERE child_execution_id = ?1";
// ?2 is the pending word.
constexpr std::string_view pending_wait =
    "SELECT id, execution_id, event_name, status, payload FROM wait "
    "WHERE execution_id = ?1 AND status = ?2 ORDER BY id LIMIT 1";
// With LIMIT 1 and ORDER BY branch, this returns the pending timer whose branch sorts lowest, not
// the one that wakes first.
constexpr std::string_view pending_timer =
    "SELECT execution_id, branch, wake_at_ms, status FROM timer "
    "WHERE execution_id = ?1 AND status = ?2 ORDER BY branch LIMIT 1";
constexpr std::string_view execution_args =
    "SELECT args_json FROM execution_args WHERE execution_id = ?1";
// Has no ORDER BY, so all_rows returns rows in whatever order SQLite scans them.
constexpr std::string_view executions = "SELECT id, artifact_hash, revision, status FROM execution";

// Writing a hash again replaces its body, so storing the same artifact twice does not fail.
constexpr std::string_view write_artifact =
    "INSERT INTO artifact(hash, body) VALUES (?1, ?2) "
    "ON CONFLICT(hash) DO UPDATE SET body = excluded.body";
// ?3 is the running word.
constexpr std::string_view create_execution =
    "INSERT INTO execution(id, artifact_hash, revision, status) VALUES (?1, ?2, 0, ?3)";
// A plain INSERT: a second call for the same execution_id fails on the primary key, and with it
// the whole work.
constexpr std::string_view insert_execution_args =
    "INSERT INTO execution_args(execution_id, args_json) VALUES (?1, ?2)";
// ?5 is the started word.
constexpr std::string_view mark_effect_started =
    "INSERT INTO effect(execution_id, key, idempotency_key, status, input, result) "
    "VALUES (?1, ?2, ?3, ?5, ?4, NULL) "
    "ON CONFLICT(execution_id, key) DO UPDATE SET idempotency_key = excluded.idempotency_key, "
    "input = excluded.input, status = excluded.status, result = NULL";
// Events start unconsumed, and the AUTOINCREMENT id gives their queue order.
constexpr std::string_view enqueue_event =
    "INSERT INTO event(execution_id, name, payload, consumed) VALUES (?1, ?2, ?3, 0)";
// ?2 is the pending word; the same for the two registrations.
constexpr std::string_view register_timer =
    "INSERT INTO timer(execution_id, branch, wake_at_ms, status) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(execution_id, branch) DO UPDATE SET wake_at_ms = excluded.wake_at_ms, "
    "status = excluded.status";
// Registering an existing wait id again moves it to the given execution and name, sets it back to
// pending and clears its payload.
constexpr std::string_view register_wait =
    "INSERT INTO wait(id, execution_id, event_name, status, payload) "
    "VALUES (?1, ?2, ?3, ?4, NULL) "
    "ON CONFLICT(id) DO UPDATE SET execution_id = excluded.execution_id, "
    "event_name = excluded.event_name, status = excluded.status, payload = NULL";
// Matches only while the wait is pending; a resolved or unknown wait gives no row.
constexpr std::string_view pending_wait_event_name =
    "SELECT event_name FROM wait WHERE id = ?1 AND status = ?2";
// Lowest id first, so the events of one execution and name are taken oldest first.
constexpr std::string_view oldest_event =
    "SELECT id, payload FROM event "
    "WHERE execution_id = ?1 AND name = ?2 AND consumed = 0 ORDER BY id LIMIT 1";
constexpr std::string_view consume_event = "UPDATE event SET consumed = 1 WHERE id = ?1";
// ?3 is the resolved word.
constexpr std::string_view write_wait = "UPDATE wait SET status = ?3, payload = ?1 WHERE id = ?2";
// Updating a timer that has no row changes nothing and still succeeds.
constexpr std::string_view write_timer =
    "UPDATE timer SET status = ?3 WHERE execution_id = ?1 AND branch = ?2";
// A start that a row already holds: ?6 is the completed word. A row with
// another input, or completed, is left as it is.
constexpr std::string_view start_effect =
    "INSERT INTO effect(execution_id, key, idempotency_key, status, input, result) "
    "VALUES (?1, ?2, ?3, ?5, ?4, NULL) "
    "ON CONFLICT(execution_id, key) DO UPDATE SET idempotency_key = excluded.idempotency_key, "
    "input = excluded.input, status = excluded.status, result = NULL "
    "WHERE effect.input = excluded.input AND effect.status <> ?6";
// The outcome of a started effect, kept with the input its row holds.
constexpr std::string_view finish_effect =
    "UPDATE effect SET idempotency_key = ?3, status = ?4, result = ?5 "
    "WHERE execution_id = ?1 AND key = ?2 AND input <> ''";
// Unlike start_effect, this upsert overwrites any row, including a completed one.
constexpr std::string_view write_effect =
    "INSERT INTO effect(execution_id, key, idempotency_key, status, input, result) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(execution_id, key) DO UPDATE SET idempotency_key = excluded.idempotency_key, "
    "status = excluded.status, input = excluded.input, result = excluded.result";
// ?7 is the ready word, ?3 of complete_child the completed word.
constexpr std::string_view insert_child =
    "INSERT INTO child(invoke_id, parent_execution_id, child_execution_id, program_name, "
    "artifact_hash, args_json, status, result_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)";
// Updates every child row with this child_execution_id, since that column has an index but no
// unique constraint.
constexpr std::string_view complete_child =
    "UPDATE child SET status = ?3, result_json = ?1 WHERE child_execution_id = ?2";
constexpr std::string_view write_checkpoint =
    "INSERT INTO checkpoint(execution_id, revision, body) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(execution_id) DO UPDATE SET revision = excluded.revision, body = excluded.body";
// An execution id with no row changes nothing; the caller gets no error for it.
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
// SQLITE_OPEN_URI lets the path be a file: URI; open_writer removes the create flag from this set.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

// Either an error, or an optional that is empty when no row matched.
template <class T>
using Found = std::expected<std::optional<T>, StoreError>;

// Rejects an empty input. finish_effect's SQL (input <> '') relies on every row written by the
// store having a non-empty input.
std::expected<void, StoreError> empty_input_check(std::string_view input) {
  if (input.empty())
    return std::unexpected(StoreError{std::string(message::effect_input_required)});
  return {};
}

// Row readers: each takes its row's columns by position, in field order.

std::expected<ExecutionRow, StoreError> read_execution(const Query& row) {
  // Elements of a braced list are evaluated left to right, so when several columns are bad, the
  // error kept is that of the lowest column.
  RowReader column(row);
  return column.finish(
      ExecutionRow{column.text(0), column.text(1), column.integer(2), column.text(3)});
}

std::expected<CheckpointRow, StoreError> read_checkpoint(const Query& row) {
  RowReader column(row);
  // A NULL or non-integer revision makes finish return that error instead of the row.
  return column.finish(CheckpointRow{column.integer(0), column.text(1)});
}

std::expected<EffectRow, StoreError> read_effect(const Query& row) {
  RowReader column(row);
  // Only result (column 4) may be NULL; any other NULL column fails the read.
  return column.finish(EffectRow{column.text(0), column.text(1), column.text(2), column.text(3),
                                 column.optional_text(4)});
}

std::expected<WaitRow, StoreError> read_wait(const Query& row) {
  RowReader column(row);
  // The payload stays NULL until the wait is resolved, so it is read as optional.
  return column.finish(WaitRow{column.text(0), column.text(1), column.text(2), column.text(3),
                               column.optional_text(4)});
}

std::expected<TimerRow, StoreError> read_timer(const Query& row) {
  RowReader column(row);
  // wake_at_ms must be stored as an integer; any other type fails the row.
  return column.finish(TimerRow{column.text(0), column.text(1), column.integer(2), column.text(3)});
}

std::expected<ChildRow, StoreError> read_child(const Query& row) {
  RowReader column(row);
  // args_json and result_json are the only optional columns; result_json stays NULL until
  // complete_child.
  return column.finish(ChildRow{column.text(0), column.text(1), column.text(2), column.text(3),
                                column.text(4), column.optional_text(5), column.text(6),
                                column.optional_text(7)});
}

// The queued event that take_event_for_wait takes: its id marks it consumed and its payload
// resolves the wait.
struct QueuedEvent {
  std::int64_t id = 0;
  std::string payload;
};

std::expected<QueuedEvent, StoreError> read_event(const Query& row) {
  RowReader column(row);
  return column.finish(QueuedEvent{column.integer(0), column.text(1)});
}

std::expected<Connection, StoreError> open_with_settings(const std::string& path, int flags) {
  auto conn = open_connection(path, flags);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (sqlite3_busy_timeout(conn->get(), static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
    return std::unexpected(last_error(conn->get()));
  }
  for (const std::string_view pragma : pragmas) {
    if (auto done = exec_batch(conn->get(), pragma); !done) return std::unexpected(done.error());
  }
  return conn;
}

}  // namespace

// The directories must exist before the open, because SQLite creates only the file. The schema
// uses IF NOT EXISTS, so reopening an existing file leaves its tables as they are.
std::expected<Store, StoreError> Store::open(const std::string& path) {
  if (auto made = make_parent_directories(path); !made) return std::unexpected(made.error());
  auto conn = open_with_settings(path, open_flags);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto done = exec_batch(conn->get(), sql::schema); !done) return std::unexpected(done.error());
  return Store(std::move(*conn));
}

// Opening a path that does not exist fails here, instead of leaving a new, empty database file.
std::expected<Connection, StoreError> Store::open_writer(const std::string& path) {
  // The file exists: a writer never creates one the store has not made.
  return open_with_settings(path, open_flags & ~SQLITE_OPEN_CREATE);
}

// Reads run on this store's own connection and never go through a commit group.
std::expected<Query, StoreError> Store::query(std::string_view text,
                                              std::initializer_list<Param> params) {
  return statements_.query(text, params);
}

// The work runs whichever cache it is handed (c), not statements_, because commit may run it on
// another connection.
std::expected<void, StoreError> Store::write(std::string_view text,
                                             std::initializer_list<Param> params) {
  // A work runs on the statements of whichever connection commits it.
  return statements_.commit([&](StatementCache& c) { return c.run(text, params); });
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

Found<WaitRow> Store::wait(std::string_view wait_id) {
  return first_row(query(sql::wait, {wait_id}), read_wait);
}

Found<ChildRow> Store::child(std::string_view invoke_id) {
  return first_row(query(sql::child, {invoke_id}), read_child);
}

Found<ChildRow> Store::child_of(std::string_view child_execution_id) {
  return first_row(query(sql::child_of, {child_execution_id}), read_child);
}

// The pending word is bound as ?2, so ORDER BY id returns the pending wait with the lowest id.
Found<WaitRow> Store::pending_wait(std::string_view execution_id) {
  return first_row(query(sql::pending_wait, {execution_id, to_string(WaitStatus::Pending)}),
                   read_wait);
}

// Binds WaitStatus's pending word, which is the word register_timer stores.
Found<TimerRow> Store::pending_timer(std::string_view execution_id) {
  return first_row(query(sql::pending_timer, {execution_id, to_string(WaitStatus::Pending)}),
                   read_timer);
}

Found<std::string> Store::execution_args(std::string_view execution_id) {
  return first_row(query(sql::execution_args, {execution_id}), read_text);
}

// An empty table gives an empty vector, not an error.
std::expected<std::vector<ExecutionRow>, StoreError> Store::executions() {
  return all_rows(query(sql::executions, {}), read_execution);
}

std::expected<void, StoreError> Store::write_artifact(std::string_view hash,
                                                      std::string_view body) {
  return write(sql::write_artifact, {hash, body});
}

// The SQL sets revision to 0; only the running status is bound.
std::expected<void, StoreError> Store::create_execution(std::string_view execution_id,
                                                        std::string_view artifact_hash) {
  return write(sql::create_execution,
               {execution_id, artifact_hash, to_string(ExecutionStatus::Running)});
}

// Always overwrites: a completed row becomes started again with a NULL result, unlike
// start_effect.
std::expected<void, StoreError> Store::mark_effect_started(std::string_view execution_id,
                                                           std::string_view key,
                                                           std::string_view idempotency_key,
                                                           std::string_view input) {
  if (auto checked = empty_input_check(input); !checked) return checked;
  return write(sql::mark_effect_started,
               {execution_id, key, idempotency_key, input, to_string(EffectStatus::Started)});
}

std::expected<void, StoreError> Store::enqueue_event(std::string_view execution_id,
                                                     std::string_view name,
                                                     std::string_view payload) {
  return write(sql::enqueue_event, {execution_id, name, payload});
}

// Registering the same branch again changes its wake time and sets it back to pending, even if it
// was resolved.
std::expected<void, StoreError> Store::register_timer(std::string_view execution_id,
                                                      std::string_view branch,
                                                      std::int64_t wake_at_ms) {
  return write(sql::register_timer,
               {execution_id, branch, wake_at_ms, to_string(WaitStatus::Pending)});
}

std::expected<void, StoreError> Store::register_wait(std::string_view wait_id,
                                                     std::string_view execution_id,
                                                     std::string_view event_name) {
  return write(sql::register_wait,
               {wait_id, execution_id, event_name, to_string(WaitStatus::Pending)});
}

// Takes the cache to run on, so callers inside a commit pass the cache they were given. If the
// execution row already exists, the first statement fails and no args row is written.
std::expected<void, StoreError> Store::insert_execution(StatementCache& statements,
                                                        std::string_view execution_id,
                                                        std::string_view artifact_hash,
                                                        std::string_view args_json) {
  auto done = statements.run(sql::create_execution,
                             {execution_id, artifact_hash, to_string(ExecutionStatus::Running)});
  if (!done) return done;
  return statements.run(sql::insert_execution_args, {execution_id, args_json});
}

std::expected<void, StoreError> Store::create_execution_with_args(std::string_view execution_id,
                                                                  std::string_view artifact_hash,
                                                                  std::string_view args_json) {
  // Both rows are written in one transaction, so an execution never appears without its args.
  return statements_.commit([&](StatementCache& c) {
    return insert_execution(c, execution_id, artifact_hash, args_json);
  });
}

std::expected<void, StoreError> Store::start_execution(std::string_view execution_id,
                                                       std::string_view artifact_hash,
                                                       std::string_view artifact_body,
                                                       std::string_view args_json) {
  // The artifact upsert and the two inserts commit together; if the execution insert fails, the
  // artifact write is dropped with it.
  return statements_.commit([&](StatementCache& c) -> std::expected<void, StoreError> {
    auto done = c.run(sql::write_artifact, {artifact_hash, artifact_body});
    if (!done) return done;
    return insert_execution(c, execution_id, artifact_hash, args_json);
  });
}

// Returns the payload of the event that resolved the wait, or an empty optional when the wait is
// not pending or no unconsumed event with its name is queued.
Found<std::string> Store::take_event_for_wait(std::string_view execution_id,
                                              std::string_view wait_id) {
  std::optional<std::string> payload;
  auto committed = statements_.commit([&](StatementCache& c) -> std::expected<void, StoreError> {
    // Cleared at the start, so payload holds a value only when this run of the work reached its
    // end.
    payload.reset();
    auto event_name = first_row(
        c.query(sql::pending_wait_event_name, {wait_id, to_string(WaitStatus::Pending)}),
        read_text);
    if (!event_name) return std::unexpected(std::move(event_name.error()));
    // The wait is missing or already resolved: the work succeeds with nothing written.
    if (!*event_name) return {};

    auto event = first_row(c.query(sql::oldest_event, {execution_id, **event_name}), read_event);
    if (!event) return std::unexpected(std::move(event.error()));
    // The wait is pending but no event is queued: the wait stays pending and nothing is written.
    if (!*event) return {};

    // The event is consumed and the wait resolved in the same work. If consume_event fails,
    // write_wait is not run, and either failure fails the whole commit.
    auto done = c.run(sql::consume_event, {(*event)->id});
    if (done) {
      done = c.run(sql::write_wait, {(*event)->payload, wait_id, to_string(WaitStatus::Resolved)});
    }
    if (!done) return done;
    // Moving the payload here is fine: the Query that bound it as a view has already unbound it
    // when run returned.
    payload = std::move((*event)->payload);
    return {};
  });
  if (!committed) return std::unexpected(std::move(committed.error()));
  return payload;
}

// Resolves the wait with the given payload directly, without consuming any queued event.
std::expected<void, StoreError> Store::write_wait(std::string_view wait_id,
                                                  std::string_view payload) {
  return write(sql::write_wait, {payload, wait_id, to_string(WaitStatus::Resolved)});
}

std::expected<void, StoreError> Store::write_timer(std::string_view execution_id,
                                                   std::string_view branch) {
  return write(sql::write_timer, {execution_id, branch, to_string(WaitStatus::Resolved)});
}

// Checks the input before any transaction is started, then upserts the row whole; an absent result
// is bound as NULL.
std::expected<void, StoreError> Store::write_effect(std::string_view execution_id,
                                                    std::string_view key,
                                                    std::string_view idempotency_key,
                                                    std::string_view input, EffectStatus status,
                                                    const std::optional<std::string>& result) {
  if (auto checked = empty_input_check(input); !checked) return checked;
  return write(sql::write_effect,
               {execution_id, key, idempotency_key, to_string(status), input, nullable(result)});
}

// Both run one statement in the usual case, where it writes: the row is read
// inside the transaction only when the statement changed nothing, so that
// the commit's leader spends no time on the read otherwise.
Found<EffectRow> Store::start_effect(std::string_view execution_id, std::string_view key,
                                     std::string_view idempotency_key, std::string_view input) {
  // An empty input fails here, before any commit.
  if (auto checked = empty_input_check(input); !checked) return std::unexpected(checked.error());
  std::optional<EffectRow> found;
  auto committed = statements_.commit([&](StatementCache& c) -> std::expected<void, StoreError> {
    found.reset();
    // ?5 is the started word, ?6 the completed word. With no row, the row is inserted and one row
    // changes, so the result is empty. With a row of the same input that is not completed, it is
    // reset to started and the result is again empty. With a row of another input, or a completed
    // one, the WHERE fails, nothing changes and that row is returned.
    auto done = c.run(sql::start_effect, {execution_id, key, idempotency_key, input, to_string(EffectStatus::Started),
                                          to_string(EffectStatus::Completed)});
    // changes() reports the last statement on c's connection, so it must be read right after this
    // run and before any other statement.
    if (!done || c.changes() != 0) return done;
    auto row = first_row(c.query(sql::effect, {execution_id, key}), read_effect);
    if (!row) return std::unexpected(std::move(row.error()));
    found = std::move(*row);
    return {};
  });
  if (!committed) return std::unexpected(std::move(committed.error()));
  return found;
}

// Returns true when a row with a non-empty input took the outcome, and false when there is no row.
// A row with an empty input gives an error.
std::expected<bool, StoreError> Store::finish_effect(std::string_view execution_id,
                                                     std::string_view key,
                                                     std::string_view idempotency_key,
                                                     EffectStatus status,
                                                     const std::optional<std::string>& result) {
  bool started = false;
  auto committed = statements_.commit([&](StatementCache& c) -> std::expected<void, StoreError> {
    auto done = c.run(sql::finish_effect, {execution_id, key, idempotency_key, to_string(status), nullable(result)});
    if (!done) return done;
    // Counts the rows matched by key that have a non-empty input; at most one can match, because
    // (execution_id, key) is the primary key.
    started = c.changes() != 0;
    if (started) return {};
    // No row, or one whose input is empty, which no write of the store makes.
    auto row = first_row(c.query(sql::effect, {execution_id, key}), read_effect);
    if (!row) return std::unexpected(std::move(row.error()));
    // No row for the key: the commit succeeds and the result is false.
    if (!*row) return {};
    // A row exists but its input is empty: this fails the work with effect_input_required.
    return empty_input_check((*row)->input);
  });
  if (!committed) return std::unexpected(std::move(committed.error()));
  return started;
}

std::expected<void, StoreError> Store::write_snapshot(const Snapshot& snapshot) {
  // A revision SQLite's int64 cannot hold is refused before any transaction. For example, 2^63 is
  // one above the int64 maximum and fails here.
  if (snapshot.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(StoreError{fmt::format(message::revision_too_large, snapshot.revision)});
  }
  const auto revision = static_cast<std::int64_t>(snapshot.revision);

  return statements_.commit([&](StatementCache& c) -> std::expected<void, StoreError> {
    // The child's artifact is upserted before the child row. The child insert is a plain INSERT,
    // so a repeated invoke_id fails the whole snapshot.
    if (const auto& child = snapshot.new_child) {
      auto done = c.run(sql::write_artifact, {child->artifact_hash, child->artifact_body});
      if (!done) return done;
      done = c.run(sql::insert_child,
                   {child->invoke_id, child->parent_execution_id, child->child_execution_id,
                    child->program_name, child->artifact_hash, nullable(child->args_json),
                    to_string(ChildStatus::Ready)});
      if (!done) return done;
    }
    // A completed child's result is stored in the same transaction as the parent's checkpoint.
    if (const auto& completed = snapshot.completed_child) {
      auto done = c.run(sql::complete_child, {completed->result_json, completed->child_execution_id,
                                              to_string(ChildStatus::Completed)});
      if (!done) return done;
    }
    // The checkpoint and the execution's revision and status are written in one work, so they
    // always commit together.
    auto done = c.run(sql::write_checkpoint, {snapshot.execution_id, revision, snapshot.body});
    if (!done) return done;
    return c.run(sql::update_execution,
                 {revision, nrx_state::continuation::to_string(snapshot.status),
                  snapshot.execution_id});
  });
}

}  // namespace nrx_host_sqlite::store
