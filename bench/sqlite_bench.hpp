// What the SQLite benchmarks share: a scratch directory for their database
// files, the synchronous level they compare and the raw baseline database.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "engine/host-sqlite/sqlite.hpp"

namespace nrx_bench {

// A fresh directory under the system temporary directory, removed with
// everything in it; `ok()` is false when none could be made.
class TempDir {
 public:
  // `prefix` names the directory: prefix followed by six random characters.
  explicit TempDir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

inline const char* sync_pragma(bool full) {
  return full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF";
}

// The baseline: a file of its own with the engine store's settings and one
// table `raw (id, body)`, and the one statement a benchmark times on it.
struct RawDb {
  nrx_host_sqlite::store::Connection conn;
  nrx_host_sqlite::store::Statement statement;  // declared after, finalised first
};

// None when the directory, the file, the settings or the statement fail.
inline std::optional<RawDb> open_raw_db(const TempDir& dir, bool sync_full, const char* sql) {
  if (!dir.ok()) return std::nullopt;
  auto conn = nrx_host_sqlite::store::open_connection(dir.file("raw.db"),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return std::nullopt;
  const std::string setup = fmt::format(
      "PRAGMA journal_mode = WAL; {}; PRAGMA foreign_keys = ON;"
      "CREATE TABLE raw (id INTEGER PRIMARY KEY, body TEXT NOT NULL);",
      sync_pragma(sync_full));
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_busy_timeout(conn->get(),
                           static_cast<int>(nrx_host_sqlite::store::busy_timeout.count())) ||
      sqlite3_exec(conn->get(), setup.c_str(), nullptr, nullptr, nullptr) ||
      sqlite3_prepare_v2(conn->get(), sql, -1, &raw, nullptr)) {
    return std::nullopt;
  }
  return RawDb{std::move(*conn), nrx_host_sqlite::store::Statement(raw)};
}

}  // namespace nrx_bench
