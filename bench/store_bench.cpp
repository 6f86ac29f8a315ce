// Cost of one checkpoint commit through the engine store against the cheapest
// durable write SQLite can do with the same settings: one single-row INSERT in
// autocommit. The files live under TMPDIR (or /tmp): point it at the disk to
// measure. The synchronous=OFF lines are a sanity check: when they are not
// clearly faster, fsync is not real on that disk and the figures say nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "bench/sqlite_bench.hpp"
#include "engine/host-sqlite/store.hpp"

namespace {

using nrx_host_sqlite::store::Snapshot;
using nrx_host_sqlite::store::Store;

using nrx_bench::sync_pragma;
using nrx_bench::TempDir;

constexpr const char* kDirPrefix = "store-bench";

void snapshot_commit(benchmark::State& state) {
  TempDir dir(kDirPrefix);
  auto store = Store::open(dir.file("engine.db"));
  if (!store || !store->create_execution("bench", "h") ||
      !nrx_host_sqlite::store::exec_batch(store->conn(), sync_pragma(state.range(1) != 0))) {
    state.SkipWithError("cannot open the store");
    return;
  }
  Snapshot snapshot{
      "bench",      nrx_state::continuation::ExecutionStatus::Running,    std::string(static_cast<std::size_t>(state.range(0)), 'x'),
      std::nullopt, std::nullopt, 0};
  for (auto _ : state) {
    ++snapshot.revision;
    if (!store->write_snapshot(snapshot)) {
      state.SkipWithError("write_snapshot failed");
      return;
    }
  }
}

void raw_insert_commit(benchmark::State& state) {
  TempDir dir(kDirPrefix);
  auto db = nrx_bench::open_raw_db(dir, state.range(1) != 0, "INSERT INTO raw(body) VALUES (?1)");
  if (!db) {
    state.SkipWithError("cannot open the raw database");
    return;
  }
  sqlite3_stmt* insert = db->statement.get();
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      return;
    }
  }
}

// Prints what the console reporter prints, then each snapshot figure as a
// multiple of the raw commit of the same size and synchronous level.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark; without, the one run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto& time = times_[run.run_name.function_name][run.run_name.args];
      if (median || !time.median) time = Time{run.GetAdjustedRealTime(), median};
    }
  }

  void PrintRatios() const {
    const auto snapshot = times_.find("snapshot_commit");
    const auto raw = times_.find("raw_insert_commit");
    if (snapshot == times_.end() || raw == times_.end()) return;
    for (const auto& [args, time] : snapshot->second) {
      const auto base = raw->second.find(args);
      if (base == raw->second.end() || base->second.real <= 0) continue;
      fmt::print("snapshot / raw commit {}: {:.2f}x\n", args, time.real / base->second.real);
    }
  }

 private:
  struct Time {
    double real = 0;
    bool median = false;
  };
  std::map<std::string, std::map<std::string, Time>> times_;
};

}  // namespace

BENCHMARK(raw_insert_commit)
    ->ArgNames({"bytes", "sync_full"})
    ->ArgsProduct({{1024, 10240}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(snapshot_commit)
    ->ArgNames({"bytes", "sync_full"})
    ->ArgsProduct({{1024, 10240}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
