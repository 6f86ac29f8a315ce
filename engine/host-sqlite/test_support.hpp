// Test helpers for the SQLite host and the driver: committed rows read
// through a connection of their own, and a host with a recording provider and
// trace sink. Compiled into tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/host-sqlite/host.hpp"
#include "engine/state/encode.hpp"
#include "system/files.hpp"

namespace nrx_host_sqlite::test {

namespace fs = std::filesystem;

using norvane_system::paths::TempDir;

// Rows of a query as "a|b|c" texts, NULL as "NULL".
inline std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  auto collect = [](void* sink, int count, char** values, char**) {
    std::string row;
    for (int i = 0; i < count; ++i) {
      if (i > 0) row += '|';
      row += values[i] != nullptr ? values[i] : "NULL";
    }
    static_cast<std::vector<std::string>*>(sink)->push_back(row);
    return 0;
  };
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), collect, &out, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    sqlite3_free(error);
  }
  return out;
}

// What is committed in the file, read through a read-only connection of its own.
class Committed {
 public:
  explicit Committed(std::string path) : path_(std::move(path)) {}

  std::vector<std::string> query(const std::string& sql) {
    if (!conn_) {
      auto conn = store::open_connection(path_, SQLITE_OPEN_READONLY);
      if (!conn) throw std::runtime_error(conn.error().display());
      conn_ = std::move(*conn);
    }
    return rows(conn_.get(), sql);
  }

  // Every row of every engine table, prefixed with its table; artifact and
  // checkpoint bodies left out.
  std::vector<std::string> all() {
    static const char* const queries[] = {
        "SELECT 'artifact', hash FROM artifact ORDER BY hash",
        "SELECT 'execution', * FROM execution ORDER BY id",
        "SELECT 'args', * FROM execution_args ORDER BY execution_id",
        "SELECT 'checkpoint', execution_id, revision FROM checkpoint ORDER BY execution_id",
        "SELECT 'effect', * FROM effect ORDER BY execution_id, key",
        "SELECT 'wait', * FROM wait ORDER BY id",
        "SELECT 'event', * FROM event ORDER BY id",
        "SELECT 'timer', * FROM timer ORDER BY execution_id, branch",
        "SELECT 'child', * FROM child ORDER BY invoke_id",
    };
    std::vector<std::string> out;
    for (const char* sql : queries) {
      for (auto& row : query(sql)) out.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::string path_;
  store::Connection conn_;
};

inline SqliteHost open_host(const std::string& path, std::string_view execution_id) {
  auto host = SqliteHost::open(path, execution_id);
  if (!host) throw std::runtime_error(host.error().display());
  return std::move(*host);
}

// Value JSON of a value, for comparisons.
inline std::string json(const Value& value) {
  auto text = nrx_state::encode::encode_value(value);
  return text ? *text : "<unencodable>";
}

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace nrx_host_sqlite::test
