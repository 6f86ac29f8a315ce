/*
 * Runs one artifact for a test on a database of its own: the host opens in a temporary directory,
 * commits may stop waiting for the disk, setup readies it, then the driver starts the execution.
 */
#include "engine/host-sqlite/test_run.hpp"

#include <sqlite3.h>

#include "engine/host-sqlite/test_support.hpp"
#include "system/files.hpp"

namespace nrx_host_sqlite::test {

void sync_off(SqliteHost& host) {
  sqlite3_exec(host.store.conn(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
}

std::expected<runtime::RunResult, HostError> run_artifact(std::string_view artifact, std::vector<Value> args,
                                                          Sync sync, const HostSetup& setup,
                                                          std::string_view execution_id) {
  // The directory and its database last only for this call.
  norvane_system::paths::TempDir dir;
  SqliteHost host = open_host(dir.file("engine.db"), execution_id);
  if (sync == Sync::off) sync_off(host);
  // Setup runs before the start so that its providers and canned results are in place for the
  // first step.
  if (setup) setup(host);
  return runtime::start_execution_with_args(host, artifact, execution_id, std::move(args));
}

}  // namespace nrx_host_sqlite::test
