// A test helper: one artifact run through the real driver on a database of
// its own. Compiled into tests only (library nrx_host_sqlite_testing).
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/host-sqlite/driver.hpp"
#include "engine/host-sqlite/host.hpp"

namespace nrx_host_sqlite::test {

// Whether each commit waits for the disk. Long loops commit at every yield,
// and their durability is not what their tests test: those run with `off`.
enum class Sync { full, off };

// Commits of `host` no longer wait for the disk (`Sync::off`).
void sync_off(SqliteHost& host);

// Readies the host before the run: effect provider, canned results, children.
using HostSetup = std::function<void(SqliteHost&)>;

// Starts `artifact` with `args` as execution `execution_id` on a fresh
// database in a temporary directory and drives it until it ends or stays
// suspended.
std::expected<runtime::RunResult, HostError> run_artifact(std::string_view artifact, std::vector<Value> args,
                                                          Sync sync, const HostSetup& setup = {},
                                                          std::string_view execution_id = "e1");

}  // namespace nrx_host_sqlite::test
