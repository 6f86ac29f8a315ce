// What the SQLite benchmarks share: the synchronous level they compare, the
// raw baseline database and its one-row commit, and a program that runs a
// given number of effects.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/host-sqlite/sqlite.hpp"
#include "system/files.hpp"

namespace nrx_bench {

using norvane_system::paths::TempDir;

inline const char* sync_pragma(bool full) {
  return full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF";
}

// The baseline: a file of its own with the engine store's settings and one
// table `raw (id, body)`, and the one statement a benchmark times on it.
struct RawDb {
  nrx_host_sqlite::store::Connection conn;
  nrx_host_sqlite::store::Statement statement;  // declared after, finalised first
};

// None when the file, the settings or the statement fail.
inline std::optional<RawDb> open_raw_db(const TempDir& dir, bool sync_full, const char* sql) {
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

// Runs `n` effects with the keys k0, k1, … and returns its second argument,
// which stays live in every checkpoint and so sets the body's size.
inline constexpr std::string_view kEffectLoopArtifact = R"({
  "envelope": {"artifact_hash": "bench-effect-loop", "frontend_id": "bench", "frontend_version": "1",
               "language_semantics_version": "ts.subset.v1", "engine_format_version": 1,
               "required_engine_features": ["durable.effect", "lang.compute"],
               "required_host_capabilities": [], "runtime_modules": []},
  "program": {"entry": 0, "functions": [{"id": 0, "name": "main", "param_count": 2, "local_count": 3,
    "instructions": [
      {"op": "LoadConst", "value": {"t": "number", "v": 0}},
      {"op": "StoreLocal", "local": 2},
      {"op": "LoadLocal", "local": 2},
      {"op": "LoadLocal", "local": 0},
      {"op": "Lt"},
      {"op": "JumpIfFalse", "target": 16},
      {"op": "LoadConst", "value": {"t": "string", "v": "k"}},
      {"op": "LoadLocal", "local": 2},
      {"op": "Add"},
      {"op": "Effect"},
      {"op": "Pop"},
      {"op": "LoadLocal", "local": 2},
      {"op": "LoadConst", "value": {"t": "number", "v": 1}},
      {"op": "Add"},
      {"op": "StoreLocal", "local": 2},
      {"op": "Jump", "target": 2},
      {"op": "LoadLocal", "local": 1},
      {"op": "Return"}],
    "spans": [null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
              null, null]}]}
})";

// One commit of a row of `bytes` bytes per iteration: the cheapest durable
// write with the engine store's settings, which the benchmarks measure against.
inline void raw_commit(benchmark::State& state, const char* dir_prefix, std::uint64_t bytes,
                       bool sync_full) {
  TempDir dir(dir_prefix);
  auto db = nrx_bench::open_raw_db(dir, sync_full,
                                   "INSERT INTO raw(id, body) VALUES (1, ?1) ON CONFLICT(id) DO "
                                   "UPDATE SET body = excluded.body");
  if (!db) {
    state.SkipWithError("cannot open the raw database");
    return;
  }
  sqlite3_stmt* upsert = db->statement.get();
  std::string body(std::max<std::uint64_t>(bytes, 20), 'x');
  std::uint64_t revision = 0;
  for (auto _ : state) {
    // A row written with the same bytes again is not written at all.
    const auto stamp = fmt::format("{:020}", ++revision);
    body.replace(0, stamp.size(), stamp);
    sqlite3_bind_text(upsert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(upsert);
    sqlite3_reset(upsert);
    if (rc != SQLITE_DONE) {
      state.SkipWithError("upsert failed");
      return;
    }
  }
}

}  // namespace nrx_bench
