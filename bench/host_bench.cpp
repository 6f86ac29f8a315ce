// Cost of one durable effect step driven through the SQLite host (run, persist
// and checkpoint of an effect answered by a canned result) against the
// cheapest durable write SQLite can do with the same settings: one commit of a
// row of the same size as the step's checkpoint body. The files live under
// TMPDIR (or /tmp): point it at the disk to measure. The synchronous=OFF lines
// are a sanity check: when they are not clearly faster, fsync is not real on
// that disk and the figures say nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/sqlite_bench.hpp"
#include "engine/host-sqlite/driver.hpp"

namespace {

using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::Value;

// Effects per execution: start and completion cost well under 1% of a run.
constexpr int kSteps = 200;

using nrx_bench::sync_pragma;
using nrx_bench::TempDir;

constexpr const char* kDirPrefix = "host-bench";

std::optional<SqliteHost> open_bench_host(const TempDir& dir, bool sync_full) {
  auto host = SqliteHost::open(dir.file("engine.db"), "");
  if (!host || !nrx_host_sqlite::store::exec_batch(host->store.conn(), sync_pragma(sync_full))) {
    return std::nullopt;
  }
  for (int i = 0; i < kSteps; ++i)
    host->canned_results["k" + std::to_string(i)] = Value::string("ok");
  return std::move(*host);
}

std::vector<Value> loop_args(std::size_t pad) {
  return {Value::number(kSteps), Value::string(std::string(pad, 'x'))};
}

// The checkpoint body size of one step of the loop with this padding.
std::optional<std::uint64_t> step_body_bytes(std::size_t pad) {
  TempDir dir(kDirPrefix);
  auto host = open_bench_host(dir, false);
  if (!host) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  host->set_trace([&sizes](nrx_host_sqlite::trace::HostTraceEvent event) {
    if (event.kind == nrx_host_sqlite::trace::Kind::Checkpoint && event.bytes)
      sizes.push_back(*event.bytes);
  });
  if (!nrx_host_sqlite::runtime::start_execution_with_args(*host, nrx_bench::kEffectLoopArtifact,
                                                           "probe", loop_args(pad))) {
    return std::nullopt;
  }
  if (sizes.empty()) return std::nullopt;
  return sizes[sizes.size() / 2];
}

void effect_step(benchmark::State& state, std::size_t pad, bool sync_full) {
  TempDir dir(kDirPrefix);
  auto host = open_bench_host(dir, sync_full);
  if (!host) {
    state.SkipWithError("cannot open the host");
    return;
  }
  const auto args = loop_args(pad);
  std::uint64_t run = 0;
  for (auto _ : state) {
    auto result = nrx_host_sqlite::runtime::start_execution_with_args(
        *host, nrx_bench::kEffectLoopArtifact, "run" + std::to_string(++run), args);
    if (!result || result->status != nrx_state::continuation::ExecutionStatus::Completed) {
      state.SkipWithError(result ? "the loop did not complete" : result.error().display().c_str());
      return;
    }
  }
  state.counters["step"] = benchmark::Counter(
      kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Pair {
  std::string step;  // benchmark names
  std::string raw;
  std::string label;
};

// Prints what the console reporter prints, then each step as a multiple of
// the raw commit of the same size and synchronous level.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark; without, the one run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto& time = times_[run.run_name.function_name];
      if (!median && time.median) continue;
      const auto step = run.counters.find("step");
      // Seconds per step for the loop, seconds per iteration for the raw commit.
      time = Time{step != run.counters.end()
                      ? step->second.value
                      : run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit),
                  median};
    }
  }

  void PrintRatios() const {
    for (const auto& pair : pairs_) {
      const auto step = times_.find(pair.step);
      const auto raw = times_.find(pair.raw);
      if (step == times_.end() || raw == times_.end() || raw->second.seconds <= 0) continue;
      fmt::print("{}: effect step {:.1f} us, raw commit {:.1f} us, ratio {:.2f}x\n", pair.label,
                 step->second.seconds * 1e6, raw->second.seconds * 1e6,
                 step->second.seconds / raw->second.seconds);
    }
  }

 private:
  struct Time {
    double seconds = 0;
    bool median = false;
  };
  std::vector<Pair> pairs_;
  std::map<std::string, Time> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<Pair> pairs;
  for (const std::size_t pad : {std::size_t{0}, std::size_t{4096}}) {
    const auto bytes = step_body_bytes(pad);
    if (!bytes) {
      fmt::print(stderr, "cannot measure the checkpoint body size\n");
      return 1;
    }
    for (const bool sync_full : {true, false}) {
      const std::string sync = sync_full ? "FULL" : "OFF";
      Pair pair{fmt::format("effect_step/pad:{}/sync:{}", pad, sync),
                fmt::format("raw_commit/bytes:{}/sync:{}", *bytes, sync),
                fmt::format("body {} bytes, synchronous={}", *bytes, sync)};
      benchmark::RegisterBenchmark(pair.step.c_str(), effect_step, pad, sync_full)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(pair.raw.c_str(), nrx_bench::raw_commit, kDirPrefix, *bytes,
                                   sync_full)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      pairs.push_back(std::move(pair));
    }
  }
  RatioReporter reporter(pairs);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
