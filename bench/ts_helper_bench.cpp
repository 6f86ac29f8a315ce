// The TypeScript compiler helper as norvane uses it, each figure against a
// baseline measured in the same run:
//   helper_start       start helper.mjs, ask its version, shut it down
//                      against node_start: the same with a script that only answers
//   compile_scaffold   a warm compile of the scaffold program (parse, core IR,
//                      one nrx-backend run) against backend_start: one
//                      `nrx-backend --version` run
//   effect_round_trip  run_effect of the scaffold's "greet" on a warm helper
//                      against echo_round_trip: a script answering the same line
// Figures are medians of single runs.
// Uses NORVANE_NODE_HELPER and NRX_BACKEND when set, else the source tree's
// helper and the build's nrx-backend.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "adapters/typescript/helper.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace {

namespace fs = std::filesystem;
using norvane_adapters::compile::Helper;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnswering = R"js(
require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  if (request.op === 'shutdown') process.exit(0);
  process.stdout.write(JSON.stringify({ id: request.id, ok: true, compilerVersion: '26.10.3', value: 'hello' }) + '\n');
});
)js";

fs::path helper_script() {
  const char* named = std::getenv("NORVANE_NODE_HELPER");
  return named != nullptr ? fs::path(named)
                          : fs::path(NORVANE_SOURCE_DIR) / "compilers/ts/helper.mjs";
}

std::string scaffold_source() {
  std::ifstream in(fs::path(NORVANE_SOURCE_DIR) /
                   "adapters/testdata/scaffold/typescript/src/program.ts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A script that answers every request at once, for the baselines.
struct AnsweringScript {
  fs::path path = fs::temp_directory_path() /
                  ("norvane-ts-bench-" + norvane_system::paths::random_token() + ".cjs");
  AnsweringScript() { std::ofstream(path) << kAnswering; }
  ~AnsweringScript() { fs::remove(path); }
};

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

// Times `step` once per iteration, recording each run.
template <class Step>
void timed(benchmark::State& state, const std::string& name, Step step) {
  auto& runs = samples()[name];
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!step()) {
      state.SkipWithError("the step failed");
      return;
    }
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}

bool start_and_ask(const fs::path& script) {
  auto helper = Helper::spawn(script);
  if (!helper) return false;
  const bool ok = norvane_adapters::compile::compiler_version(*helper).has_value();
  helper->shutdown();
  return ok;
}

void node_start(benchmark::State& state) {
  const AnsweringScript script;
  timed(state, "node_start", [&] { return start_and_ask(script.path); });
}

void helper_start(benchmark::State& state) {
  timed(state, "helper_start", [] { return start_and_ask(helper_script()); });
}

void backend_start(benchmark::State& state) {
  const std::string args[] = {"--version"};
  timed(state, "backend_start", [&] {
    const auto out = norvane_system::paths::command_output(std::getenv("NRX_BACKEND"), args, {});
    return out && out->status.success();
  });
}

void compile_scaffold(benchmark::State& state) {
  auto helper = Helper::spawn(helper_script());
  if (!helper) return state.SkipWithError("the helper did not start");
  const std::string source = scaffold_source();
  const auto compile = [&] {
    return norvane_adapters::compile::compile_typescript(*helper, source, "src/program.ts",
                                                         "program");
  };
  if (!compile()) return state.SkipWithError("the scaffold did not compile");  // warm up
  timed(state, "compile_scaffold", [&] { return compile().has_value(); });
  helper->shutdown();
}

// Round trips on a warm process: `handler` is asked for with an empty input.
void round_trips(benchmark::State& state, const std::string& name, const fs::path& script,
                 bool compile_first) {
  auto helper = Helper::spawn(script);
  if (!helper) return state.SkipWithError("the helper did not start");
  std::string handler = "h";
  if (compile_first) {
    const auto compiled = norvane_adapters::compile::compile_typescript(
        *helper, scaffold_source(), "src/program.ts", "program");
    if (!compiled || compiled->effects.empty()) return state.SkipWithError("no greet effect");
    handler = *compiled->effects.front().id;
  }
  const auto run = [&] {
    const auto value =
        norvane_adapters::compile::run_handler(*helper, handler, nlohmann::json::object());
    return value && *value == "hello";
  };
  if (!run()) return state.SkipWithError("the effect did not answer hello");  // warm up
  timed(state, name, run);
  helper->shutdown();
}

void echo_round_trip(benchmark::State& state) {
  const AnsweringScript script;
  round_trips(state, "echo_round_trip", script.path, false);
}

void effect_round_trip(benchmark::State& state) {
  round_trips(state, "effect_round_trip", helper_script(), true);
}

double median(std::vector<double> runs) {
  if (runs.empty()) return 0;
  std::ranges::sort(runs);
  const std::size_t mid = runs.size() / 2;
  return runs.size() % 2 == 1 ? runs[mid] : (runs[mid - 1] + runs[mid]) / 2;
}

// Prints what the console reporter prints, then each figure's median with
// its ratio to its baseline's.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"helper_start", "node_start"},
        {"compile_scaffold", "backend_start"},
        {"effect_round_trip", "echo_round_trip"},
    };
    for (const auto& [name, baseline] : pairs) {
      const auto found = samples().find(name);
      const auto base = samples().find(baseline);
      if (found == samples().end() || base == samples().end()) continue;
      const double ms = median(found->second);
      const double base_ms = median(base->second);
      fmt::print("{}: median {:.3f} ms, {:.3g}x {} ({:.3f} ms)\n", name, ms,
                 base_ms > 0 ? ms / base_ms : 0, baseline, base_ms);
    }
  }
};

}  // namespace

BENCHMARK(node_start)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(helper_start)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(backend_start)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(compile_scaffold)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(echo_round_trip)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(effect_round_trip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("NRX_BACKEND", NORVANE_BACKEND, 0);
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
