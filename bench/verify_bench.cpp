// What `norvane bench` and `norvane verify` cost on a program of 50 effects,
// against one raw commit of a row the size of its checkpoints with the same
// settings: one healthy run (the whole of `bench`), and one crash probe of
// `verify` (a run crashed at a checkpoint and resumed), taken as the
// difference between a sampled `verify` and a `bench` divided by its probes.
// The temporary databases live under TMPDIR (or /tmp): point it at the disk
// to measure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "bench/sqlite_bench.hpp"
#include "verify/measure.hpp"

namespace {

using norvane_cli::cli::Faults;
using norvane_verify::bench::BenchRequest;
using norvane_verify::bench::Fixtures;
using norvane_verify::bench::Report;
using nrx_state::value::Value;

constexpr int kEffects = 50;
constexpr const char* kDirPrefix = "verify-bench";

BenchRequest request(std::optional<Faults> faults) {
  Fixtures fixtures;
  for (int i = 0; i < kEffects; ++i) fixtures.emplace("k" + std::to_string(i), Value::string("ok"));
  BenchRequest r;
  r.effects.kind = std::move(fixtures);
  r.program_id = "effects50";
  r.artifact_json = nrx_bench::kEffectLoopArtifact;
  r.artifact_hash = "bench-effect-loop";
  r.input = nlohmann::json::array({kEffects, ""});
  r.has_effects = true;
  r.faults = faults;
  return r;
}

void measured_run(benchmark::State& state, std::optional<Faults> faults) {
  std::uint64_t probes = 0;
  double healthy_ms = 0;
  for (auto _ : state) {
    auto report = norvane_verify::bench::run(request(faults));
    if (!report || report->baseline.status != "completed") {
      state.SkipWithError(report ? "the program did not complete" : report.error().title().c_str());
      return;
    }
    if (report->fault_injection) probes = report->fault_injection->fault_points_tested;
    healthy_ms += report->baseline.healthy_runtime_ms;
  }
  state.counters["probes"] = static_cast<double>(probes);
  // The start call alone, as the report states it: no store set-up, no restores.
  state.counters["healthy_ms"] = benchmark::Counter(healthy_ms, benchmark::Counter::kAvgIterations);
}

// Prints what the console reporter prints, then the closing figures from the
// three benchmarks' times per iteration (with repetitions, the last one's).
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto counter = [&run](const char* name) {
        const auto found = run.counters.find(name);
        return found != run.counters.end() ? found->second.value : 0.0;
      };
      figures_[run.run_name.function_name] =
          Figure{run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit),
                 counter("probes"), counter("healthy_ms") / 1e3};
    }
  }

  void PrintFigures(std::uint64_t bytes) const {
    const auto bench = figures_.find("bench");
    const auto verify = figures_.find("verify_sample");
    const auto raw = figures_.find("raw_commit");
    if (bench == figures_.end() || raw == figures_.end() || raw->second.seconds <= 0) return;
    const double raw_seconds = raw->second.seconds;
    const double per_effect = bench->second.healthy_seconds / kEffects;
    fmt::print("bench, {} effects: {:.1f} ms per command run, healthy runtime {:.1f} ms\n",
               kEffects, bench->second.seconds * 1e3, bench->second.healthy_seconds * 1e3);
    fmt::print("per effect {:.0f} us, raw commit of {} B {:.0f} us: {:.2f}x\n", per_effect * 1e6,
               bytes, raw_seconds * 1e6, per_effect / raw_seconds);
    if (verify == figures_.end() || verify->second.probes <= 0) return;
    const double per_probe =
        (verify->second.seconds - bench->second.seconds) / verify->second.probes;
    fmt::print("verify, {:.0f} probes: {:.1f} ms per probe, {:.2f}x one bench run\n",
               verify->second.probes, per_probe * 1e3, per_probe / bench->second.seconds);
  }

 private:
  struct Figure {
    double seconds = 0;
    double probes = 0;
    double healthy_seconds = 0;
  };
  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The raw commit writes a row of the program's median checkpoint size.
  const auto sizing = norvane_verify::bench::run(request(std::nullopt));
  if (!sizing || !sizing->baseline.continuation_bytes.p50) {
    fmt::print(stderr, "cannot run the program: {}\n",
               sizing ? "no checkpoint" : sizing.error().title());
    return 1;
  }
  const auto bytes = static_cast<std::uint64_t>(*sizing->baseline.continuation_bytes.p50);
  benchmark::RegisterBenchmark("bench", measured_run, std::nullopt)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("verify_sample", measured_run, Faults::Sample)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw_commit", nrx_bench::raw_commit, kDirPrefix, bytes, true)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintFigures(bytes);
  benchmark::Shutdown();
  return 0;
}
