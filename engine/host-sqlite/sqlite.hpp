// Owner types over the SQLite C API for the engine store: a connection, cached
// prepared statements, one bound use of a statement and readers of its rows.
// Writes go through the commit group of the connection's file
// (commit_group.hpp).
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

class CommitGroup;
class WorkRef;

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
  // In the commit group of the connection's file (commit_group).
  explicit StatementCache(sqlite3* db);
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

}  // namespace nrx_host_sqlite::store
