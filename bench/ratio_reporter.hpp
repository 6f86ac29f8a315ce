// A console reporter that also prints each named figure as a multiple of a
// baseline measured in the same run, and the set-up the benchmarks of real
// toolchains share.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `baseline` is a benchmark's function name, `shown` how the lines name it.
  RatioReporter(std::string baseline, std::string shown, std::vector<std::string> names)
      : baseline_(std::move(baseline)), shown_(std::move(shown)), names_(std::move(names)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (!run.error_occurred) ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double baseline = ms_[baseline_];
    for (const std::string& name : names_) {
      if (!ms_.contains(name) || baseline <= 0) continue;
      fmt::print("{}: {:.2f} ms, {:.3g}x {} ({:.2f} ms)\n", name, ms_[name], ms_[name] / baseline,
                 shown_, baseline);
    }
  }

 private:
  std::string baseline_;
  std::string shown_;
  std::vector<std::string> names_;
  std::map<std::string, double> ms_;  // real time per iteration
};

// Debian's toolchains (the ones CI has, in /usr/bin) before any other on PATH;
// a child that closes its pipe early must not end the benchmark with SIGPIPE.
inline void prefer_system_toolchains() {
  ::signal(SIGPIPE, SIG_IGN);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", fmt::format("/usr/bin:{}", path != nullptr ? path : "").c_str(), 1);
}

// Runs the registered benchmarks, then prints the reporter's ratios.
inline void run_with_ratios(int argc, char** argv, RatioReporter reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
