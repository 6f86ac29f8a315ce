#include "engine/host-sqlite/sqlite.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <system_error>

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

std::expected<void, StoreError> check_in_place(sqlite3* db) {
  int moved = 0;
  // A file that cannot tell (an in-memory database) has not moved.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) {
    return {};
  }
  const char* path = sqlite3_db_filename(db, "main");
  return std::unexpected(StoreError{fmt::format(message::file_moved, path != nullptr ? path : "")});
}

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

bool WriteGate::enter(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (turn_changed_.wait_for(lock, timeout, [&] { return serving_ == ticket; })) return true;
  // Later tickets must not wait for one that will never come.
  abandoned_.insert(ticket);
  return false;
}

void WriteGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
    while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
      abandoned_.erase(abandoned_.begin());
      ++serving_;
    }
  }
  turn_changed_.notify_all();
}

std::size_t WriteGate::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The ticket being served belongs to the holder; abandoned ones all lie after it.
  const std::uint64_t queued = next_ticket_ - serving_;
  return queued == 0 ? 0 : static_cast<std::size_t>(queued - 1 - abandoned_.size());
}

std::shared_ptr<WriteGate> write_gate(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<WriteGate>> gates;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto gate = gates[file].lock()) return gate;
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  auto gate = std::make_shared<WriteGate>();
  gates[file] = gate;
  return gate;
}

std::expected<Connection, StoreError> open_connection(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection db(raw);  // SQLite may hand out a handle even when the open fails
  if (rc != SQLITE_OK) {
    return std::unexpected(db ? last_error(db.get()) : StoreError{sqlite3_errstr(rc)});
  }
  return db;
}

Query::~Query() {
  if (statement_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
}

std::expected<bool, StoreError> Query::step() {
  sqlite3* db = sqlite3_db_handle(statement_);
  // Inside a transaction the transaction holds the gate and has checked the file.
  const bool writes = !sqlite3_stmt_readonly(statement_) && sqlite3_get_autocommit(db) != 0;
  const bool takes_turn = writes && gate_ != nullptr;
  if (takes_turn && !gate_->enter(busy_timeout)) {
    return std::unexpected(StoreError{std::string(database_locked)});
  }
  if (auto placed = writes ? check_in_place(db) : std::expected<void, StoreError>(); !placed) {
    if (takes_turn) gate_->leave();
    return std::unexpected(std::move(placed.error()));
  }
  const int rc = sqlite3_step(statement_);
  if (takes_turn) gate_->leave();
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
                                                       std::span<const Param> params,
                                                       bool holding_gate) {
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
  Query query(statement, holding_gate ? nullptr : gate_.get());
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

std::expected<Transaction, StoreError> Transaction::begin(StatementCache& cache, sqlite3* db,
                                                          std::string_view begin_sql) {
  WriteGate* gate = cache.gate();
  if (gate != nullptr && !gate->enter(busy_timeout)) {
    return std::unexpected(StoreError{std::string(database_locked)});
  }
  Transaction transaction(cache, db, gate);
  if (auto placed = check_in_place(db); !placed) return std::unexpected(std::move(placed.error()));
  // BEGIN IMMEDIATE counts as a write, and the turn is already ours.
  auto begun = cache.query(begin_sql, {}, true);
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (auto done = begun->run(); !done) return std::unexpected(std::move(done.error()));
  return transaction;
}

Transaction::~Transaction() { rollback(); }

std::expected<void, StoreError> Transaction::commit() {
  auto done = cache_->run("COMMIT", {});
  if (!done) {
    rollback();
    return done;
  }
  db_ = nullptr;
  leave_gate();
  return {};
}

void Transaction::rollback() noexcept {
  // Some errors (a full disk, an I/O error) already rolled the transaction back.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    (void)cache_->run("ROLLBACK", {});
  }
  db_ = nullptr;
  leave_gate();
}

void Transaction::leave_gate() noexcept {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
}

}  // namespace nrx_host_sqlite::store
