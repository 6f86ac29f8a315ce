#include "engine/host-sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/host-sqlite/commit_group.hpp"
#include "engine/host-sqlite/wal_gather.hpp"

namespace nrx_host_sqlite::store {

namespace {

bool only_blank(std::string_view text) {
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0 && c != ';') return false;
  }
  return true;
}

StoreError statement_error(sqlite3_stmt* statement) {
  return last_error(sqlite3_db_handle(statement));
}

int bind(sqlite3_stmt* statement, int index, const Param& param) {
  if (const auto* number = std::get_if<std::int64_t>(&param)) {
    return sqlite3_bind_int64(statement, index, *number);
  }
  if (const auto* text = std::get_if<std::string_view>(&param)) {
    // A null data pointer would bind SQL NULL instead of the empty text.
    const char* data = text->data() != nullptr ? text->data() : "";
    // SQLITE_STATIC is sound: a Query unbinds before the caller's text can go away.
    return sqlite3_bind_text64(statement, index, data, text->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return sqlite3_bind_null(statement, index);
}

}  // namespace

Param nullable(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::monostate{};
}

StoreError last_error(sqlite3* db) { return StoreError{sqlite3_errmsg(db)}; }
std::expected<void, StoreError> exec_batch(sqlite3* db, std::string_view text) {
  const std::string owned(text);
  if (sqlite3_exec(db, owned.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(db));
  }
  return {};
}

std::expected<void, StoreError> make_parent_directories(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(StoreError{error.message()});
  return {};
}


namespace {

// Whether opening `path` with `flags` makes its file: a plain path (not a
// URI, not in memory) where nothing is yet.
bool makes_file(const std::string& path, int flags) {
  if ((flags & SQLITE_OPEN_CREATE) == 0 || path.empty() || path == ":memory:" ||
      path.starts_with("file:")) {
    return false;
  }
  struct stat found {};
  return ::lstat(path.c_str(), &found) != 0 && errno == ENOENT;
}

// Settings of the library itself, made before its first use in the process:
// no allocation statistics, which every allocation would update under one
// lock shared by all connections.
void configure_library() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

std::expected<Connection, StoreError> open_connection(const std::string& path, int flags) {
  configure_library();
  const bool fresh = makes_file(path, flags);
  sqlite3* raw = nullptr;
  // Each connection is used by one thread at a time, so it needs no mutex of
  // its own. A URI naming a VFS of its own opens through that one instead.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, gathering_vfs());
  Connection db(raw);  // SQLite may hand out a handle even when the open fails
  if (rc != SQLITE_OK) {
    return std::unexpected(db ? last_error(db.get()) : StoreError{sqlite3_errstr(rc)});
  }
  // A file made here is readable by its user alone: it holds effect inputs and
  // results, which may be secrets. Its log and index files, made later, take
  // its mode. By path, not through a descriptor of our own: closing one would
  // drop the locks SQLite holds on the file. A file that existed keeps its mode.
  if (fresh && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 && errno != ENOENT) {
    return std::unexpected(StoreError{std::strerror(errno)});
  }
  // Its first read would meet the other connections' log missing, with no
  // better word than "disk I/O error".
  if (auto placed = check_in_place(db.get()); !placed) return std::unexpected(placed.error());
  return db;
}

Query::~Query() {
  if (statement_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
}

std::expected<bool, StoreError> Query::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(statement_error(statement_));
}

std::expected<void, StoreError> Query::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void RowReader::fail(fmt::format_string<std::string> format, int column) {
  if (error_) return;
  const char* name = sqlite3_column_name(statement_, column);
  error_ = StoreError{fmt::format(format, name != nullptr ? std::string(name) : std::to_string(column))};
}

std::string RowReader::text(int column) {
  auto value = optional_text(column);
  if (!value) {
    fail(message::column_null, column);
    return {};
  }
  return std::move(*value);
}

std::optional<std::string> RowReader::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

std::int64_t RowReader::integer(int column) {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
    fail(message::column_not_integer, column);
    return 0;
  }
  return sqlite3_column_int64(statement_, column);
}

std::expected<std::string, StoreError> read_text(const Query& row) {
  RowReader column(row);
  return column.finish(column.text(0));
}

std::expected<Query, StoreError> StatementCache::query(std::string_view sql,
                                                       std::span<const Param> params) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    Statement statement(raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error(db_));
    // Anything after the first statement would be silently ignored.
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!statement || !only_blank(rest)) {
      return std::unexpected(StoreError{fmt::format(message::not_one_statement, sql)});
    }
    found = statements_.emplace(std::string(sql), std::move(statement)).first;
  }
  sqlite3_stmt* statement = found->second.get();
  Query query(statement);
  const int expected = sqlite3_bind_parameter_count(statement);
  if (expected != static_cast<int>(params.size())) {
    return std::unexpected(
        StoreError{fmt::format(message::parameter_count, expected, params.size())});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (bind(statement, static_cast<int>(i) + 1, params[i]) != SQLITE_OK) {
      return std::unexpected(last_error(db_));
    }
  }
  return query;
}

std::expected<void, StoreError> StatementCache::run(std::string_view sql,
                                                    std::span<const Param> params) {
  auto prepared = query(sql, params);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return prepared->run();
}

StatementCache::StatementCache(sqlite3* db) : db_(db), group_(commit_group(db)) {}

std::expected<void, StoreError> StatementCache::commit(WorkRef work) {
  return group_->commit(*this, work);
}

}  // namespace nrx_host_sqlite::store
