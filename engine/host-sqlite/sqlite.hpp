// Owner types over the SQLite C API for the engine store: a connection, cached
// prepared statements, one bound use of a statement, and the commit group
// through which every connection of the process writes to its file.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace nrx_host_sqlite::store {

// A failure of the engine store as one message.
class StoreError {
 public:
  explicit StoreError(std::string message) : message_(std::move(message)) {}
  const std::string& display() const { return message_; }

 private:
  std::string message_;
};
static_assert(nrx_base::DisplayedError<StoreError>);

// Texts of the store's own errors; every other message is SQLite's or the OS's.
namespace message {
inline constexpr std::string_view effect_input_required = "effect input_json is required";
inline constexpr std::string_view revision_too_large = "revision {} does not fit";
inline constexpr std::string_view column_null = "column `{}` is NULL";
inline constexpr std::string_view column_not_integer = "column `{}` is not an integer";
inline constexpr std::string_view not_one_statement = "not exactly one SQL statement: {}";
inline constexpr std::string_view parameter_count = "statement takes {} parameters, {} given";
inline constexpr std::string_view file_moved = "database file was moved or deleted: {}";
}  // namespace message

// How long a writer waits for a database file that another writer holds.
inline constexpr std::chrono::milliseconds busy_timeout{5000};

// SQLite's text for a database whose write lock stayed taken too long.
inline constexpr std::string_view database_locked = "database is locked";

class StatementCache;
class CommitGroup;

// A unit of writes, run inside a transaction through the statements of
// whichever connection commits it. It must not commit anything itself, and
// may run more than once: only its last run counts, so it sets what it
// returns through its captures anew on each run. Borrowed: the callable
// outlives the commit it is lent to.
class WorkRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, WorkRef>)
  WorkRef(F&& work)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(work)))),
        call_([](void* object, StatementCache& statements) -> std::expected<void, StoreError> {
          return (*static_cast<std::remove_reference_t<F>*>(object))(statements);
        }) {}

  std::expected<void, StoreError> operator()(StatementCache& statements) const {
    return call_(object_, statements);
  }

 private:
  void* object_;
  std::expected<void, StoreError> (*call_)(void*, StatementCache&);
};

// The group shared by every connection of this process to the file `db` has
// open, found by the file's identity rather than its name; a group of its own
// for a temporary or in-memory database, which no other connection sees.
std::shared_ptr<CommitGroup> commit_group(sqlite3* db);

// A bound parameter: NULL, an integer or a text. Texts are not copied; they
// must outlive the statement's use (a Query), which is always one call.
using Param = std::variant<std::monostate, std::int64_t, std::string_view>;

// NULL for an absent text.
Param nullable(const std::optional<std::string>& text);

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The connection's last error as a StoreError.
StoreError last_error(sqlite3* db);

// Fails when the connection's file, or the write-ahead log that this process
// writes beside it, is no longer the one its path names (deleted, renamed or
// replaced). Writes to such a file would be lost with the connection, so a
// connection asks when it opens, and every commit before it ends (see
// CommitGroup).
std::expected<void, StoreError> check_in_place(sqlite3* db);

// Opens `path` with `flags`; a failed open leaves nothing open. A file it
// creates is readable and writable by this user alone.
std::expected<Connection, StoreError> open_connection(const std::string& path, int flags);

// Makes the directories a database file at `path` needs; SQLite creates only the file.
std::expected<void, StoreError> make_parent_directories(const std::string& path);

// Runs statements that bind nothing (pragmas, schemas) in one call.
std::expected<void, StoreError> exec_batch(sqlite3* db, std::string_view text);

// One use of a cached statement. Binding happens on creation; the destructor
// resets and unbinds it, so an abandoned read never keeps a read transaction
// open and no bound text is referenced after the call that bound it.
class Query {
 public:
  explicit Query(sqlite3_stmt* statement) : statement_(statement) {}
  Query(Query&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // True when a row is ready, false when the statement is done.
  std::expected<bool, StoreError> step();
  // Steps to the end, ignoring rows.
  std::expected<void, StoreError> run();

  sqlite3_stmt* statement() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// Reads the columns of the current row, keeping the first failure (a NULL or
// mistyped value in storage) so that a row can be read whole and checked once.
class RowReader {
 public:
  explicit RowReader(const Query& query) : statement_(query.statement()) {}

  std::string text(int column);
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column);

  template <class Row>
  std::expected<Row, StoreError> finish(Row row) {
    if (error_) return std::unexpected(std::move(*error_));
    return row;
  }

 private:
  void fail(fmt::format_string<std::string> format, int column);

  sqlite3_stmt* statement_;
  std::optional<StoreError> error_;
};

// The one text column of a row.
std::expected<std::string, StoreError> read_text(const Query& row);

// The row type a reader of rows (const Query& to std::expected<Row, StoreError>) returns.
template <class Read>
using RowOf = typename std::invoke_result_t<Read&, const Query&>::value_type;

// Steps the query once and reads its first row with `read`; none without one.
template <class Read>
std::expected<std::optional<RowOf<Read>>, StoreError> first_row(
    std::expected<Query, StoreError> query, Read read) {
  if (!query) return std::unexpected(std::move(query.error()));
  auto has_row = query->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::nullopt;
  auto row = read(*query);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<RowOf<Read>>(std::move(*row));
}

// Every row of the query, in the order SQLite gives them, each read by `read`.
template <class Read>
std::expected<std::vector<RowOf<Read>>, StoreError> all_rows(
    std::expected<Query, StoreError> query, Read read) {
  if (!query) return std::unexpected(std::move(query.error()));
  std::vector<RowOf<Read>> rows;
  for (;;) {
    auto has_row = query->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return rows;
    auto row = read(*query);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// Prepares each distinct SQL text once per connection and keeps it until the
// cache is destroyed, which must happen before the connection closes. Reads
// run on the cache's own connection; writes go through `commit`.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db), group_(commit_group(db)) {}
  // Outside any group: for the connection a group itself writes through,
  // whose works only run statements.
  struct Ungrouped {};
  StatementCache(sqlite3* db, Ungrouped) : db_(db) {}

  std::expected<Query, StoreError> query(std::string_view sql, std::span<const Param> params);
  std::expected<Query, StoreError> query(std::string_view sql, std::initializer_list<Param> params) {
    return query(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Runs the statement to its end, ignoring rows.
  std::expected<void, StoreError> run(std::string_view sql, std::span<const Param> params);
  std::expected<void, StoreError> run(std::string_view sql, std::initializer_list<Param> params) {
    return run(sql, std::span<const Param>(params.begin(), params.size()));
  }

  // Rows the last statement run on the connection inserted, updated or deleted.
  int changes() const { return sqlite3_changes(db_); }

  // Runs `work` in a transaction that is durable when this returns success,
  // possibly on another connection of the same file together with other
  // threads' works (see CommitGroup). A failed work leaves nothing behind.
  std::expected<void, StoreError> commit(WorkRef work);

  sqlite3* db() const { return db_; }
  CommitGroup& group() const { return *group_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  sqlite3* db_;
  std::shared_ptr<CommitGroup> group_;
  std::unordered_map<std::string, Statement, Hash, std::equal_to<>> statements_;
};

// Writers of one database file within this process commit together. The
// first writer to arrive while nobody commits leads: it runs its work in a
// transaction on its own connection and commits it, so a lone writer waits
// for nothing but its own sync. Writers arriving meanwhile queue; when the
// leader is done it hands the lead to the oldest of them, which runs every
// queued work in one transaction (each in a savepoint of its own once one of
// them failed, so that a failing work rolls back alone), and one sync makes
// them all durable. Each writer returns only after the commit that holds its
// work, and SQLite shows a commit to readers only after its sync, so nothing
// is acknowledged or seen that a crash could still take back.
// Writers are served in arrival order and each is woken only when its work is
// done or the lead is its own. One that waits longer than its timeout without
// being taken gives up with "database is locked"; writers in other processes
// meet SQLite's busy timeout on the committing connection. A group given a
// writer connection of its own runs every batch there, whoever leads: a
// connection's page cache is dropped whenever another one commits, so only
// the writer's stays warm. Such a group also has a thread of its own that
// takes the lead whenever writers wait behind the one leading, and keeps it
// from one batch to the next for as long as they keep coming: the file then
// waits for no thread to be woken between two batches. A second thread wakes
// the writers of each batch it committed, all of them one after the other,
// meanwhile: none waits for others to be woken before it.
// Each transaction looks, just before its commit, whether the file or its
// log was moved (check_in_place), and rolls back when it was. The first move
// seen is kept: every later write of the group fails with it at once. A log
// deleted or renamed is still open here, and what was committed to it is
// copied into the database file first, so that nothing acknowledged before
// the move is lost with the process.
class CommitGroup {
 public:
  CommitGroup() = default;
  // Stops the group's thread; no writer is left by then.
  ~CommitGroup();
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  std::expected<void, StoreError> commit(StatementCache& own, WorkRef work,
                                         std::chrono::milliseconds timeout = busy_timeout);
  // Waits for a turn of its own, in arrival order like a writer, and runs
  // `work` on `own`'s connection outside any transaction while no writer of
  // this process commits: for what must not meet them at SQLite's locks,
  // such as a checkpoint that resets the WAL.
  std::expected<void, StoreError> run_alone(StatementCache& own, WorkRef work,
                                            std::chrono::milliseconds timeout = busy_timeout);
  // How many writers wait for a leader to take their work.
  std::size_t waiting() const;
  // From the next batch on, every batch runs on `writer`, a connection to the
  // group's file with the store's settings, kept until the group ends; the
  // group's own thread starts.
  void dedicate(Connection writer);
  // check_in_place for `db`, a connection to the group's file. A failure is
  // kept, and the log's identity is noted the first time it is seen.
  std::expected<void, StoreError> check_in_place(sqlite3* db);

 private:
  struct Writer;
  std::expected<void, StoreError> take_turn(StatementCache& own, Writer& self,
                                            std::chrono::milliseconds timeout);
  // Waits, queued, until a leader runs the writer's work or hands it the
  // lead; false, out of the queue, when neither came within `timeout`.
  bool await_turn(Writer& self, std::chrono::milliseconds timeout);
  // Moves the queued writers up to the first that runs alone into `batch`,
  // in arrival order. Under the group's lock.
  void take_queued(std::vector<Writer*>& batch);
  // Passes the lead on from a holder done with it, under the group's lock,
  // which it releases: to the group's thread while writers wait behind the
  // one leading, to the oldest writer when it runs alone or the group has no
  // thread, else to nobody.
  void hand_on(std::unique_lock<std::mutex>& group);
  // The group's thread: sleeps until handed the lead, then commits batch
  // after batch while writers wait.
  void commit_batches();
  // The group's second thread: wakes the writers of each committed batch.
  void wake_batches();
  // Hands a committed batch's writers to the second thread, or wakes them.
  void hand_to_waker(std::span<Writer* const> batch);
  // Where the group's file and its log stand: the log's identity as first
  // seen, and the first move seen of either.
  class Place {
   public:
    // check_in_place for `db`; a failure is kept.
    std::expected<void, StoreError> check(sqlite3* db);
    // The move kept, if any. A log left behind is copied into the database
    // file first, through `db`, the leader's connection, which has had it
    // open since before it moved; until that succeeds, each refusal tries
    // again.
    std::expected<void, StoreError> refuse_if_moved(sqlite3* db);

   private:
    // Set once a move was seen, for the look before each batch, which then
    // takes the lock.
    std::atomic<bool> moved_seen_{false};
    std::mutex mutex_;  // guards the three below; taken alone
    std::optional<std::pair<dev_t, ino_t>> log_;  // none until the log exists
    std::optional<StoreError> moved_;             // the first move seen
    bool log_left_behind_ = false;                // its frames not yet in the file
  };

  // Runs the batch's works in one transaction on `statements`' connection
  // and sets each writer's result.
  static void run_batch(StatementCache& statements, std::span<Writer* const> batch, Place& place);
  // One attempt of it, each work in a savepoint of its own or not; false,
  // with nothing kept, when a work failed without one among others that are
  // to be kept.
  static bool run_transaction(StatementCache& statements, std::span<Writer* const> batch,
                              bool savepoints, Place& place);
  // The writers of a finished batch are woken as a binary tree, each waking
  // two more once it is done: every wake is a system call, and the last of a
  // large batch would otherwise wait for all the others' on one thread.
  // `plan_wakes` sets each writer's two and returns the two its waker wakes.
  static std::array<Writer*, 2> plan_wakes(std::span<Writer* const> woken);
  static void wake_all(const std::array<Writer*, 2>& wakes);
  static void wake_done(Writer& writer);

  mutable std::mutex mutex_;  // guards everything below but the thread's turn
  std::deque<Writer*> queue_;  // arrival order, none taken yet
  bool leading_ = false;
  bool stopping_ = false;
  // Used by the leader alone. The connection before its statements, which
  // are finalised first.
  Connection writer_;
  std::unique_ptr<StatementCache> writer_statements_;
  // 1 when the lead was handed to the group's thread, which sleeps on it.
  std::atomic<std::uint32_t> committer_turn_{0};
  // Writers of committed batches for the second thread, which sleeps on its
  // turn until there are some.
  std::mutex done_mutex_;  // guards done_ and waker_stopping_; taken alone
  std::vector<Writer*> done_;
  bool waker_stopping_ = false;
  std::atomic<std::uint32_t> waker_turn_{0};
  Place place_;  // used by leaders and by connections as they open
  // Last: started once the rest is in place.
  std::thread waker_;
  std::thread committer_;
};

}  // namespace nrx_host_sqlite::store
