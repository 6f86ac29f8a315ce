// Build times of a Rust effect harness (the two-effect test program) with
// Debian's cargo: the first native build, the WebAssembly build that follows
// it, and a compile whose stamp matches, each against one `cargo --version`
// run measured in the same run (what starting cargo costs at all).
// Sets PATH and CARGO_HOME as the tests do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "adapters/rust/harness.hpp"
#include "bench/ratio_reporter.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace {

namespace fs = std::filesystem;
using norvane_adapters::rust_harness::build_effects;

std::string program_source() {
  std::ifstream in(fs::path(NORVANE_SOURCE_DIR) / "adapters/testdata/rust_harness/program.rs");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A project directory of its own, removed when dropped.
struct Project {
  fs::path root =
      fs::temp_directory_path() / ("norvane-harness-bench-" + norvane_system::paths::random_token());
  Project() { fs::create_directories(root); }
  ~Project() { fs::remove_all(root); }
  bool build(bool wasm) const {
    return build_effects(root, "orders", "src/orders.rs", program_source(), wasm).has_value();
  }
};

void cargo_version(benchmark::State& state) {
  const std::string args[] = {"--version"};
  for (auto _ : state) {
    if (!norvane_system::paths::command_output("cargo", args, {})) state.SkipWithError("no cargo");
  }
}

// Times `step` on a fresh project prepared by `setup`; neither making nor
// removing the project is timed.
template <class Setup, class Step>
void on_fresh_project(benchmark::State& state, Setup setup, Step step) {
  for (auto _ : state) {
    state.PauseTiming();
    auto project = std::make_unique<Project>();
    setup(*project);
    state.ResumeTiming();
    step(*project);
    state.PauseTiming();
    project.reset();
    state.ResumeTiming();
  }
}

void first_native_build(benchmark::State& state) {
  on_fresh_project(
      state, [](const Project&) {},
      [&](const Project& project) {
        if (!project.build(false)) state.SkipWithError("the native build failed");
      });
}

// The native stamp matches, so this is the WebAssembly build alone.
void wasm_build(benchmark::State& state) {
  on_fresh_project(
      state,
      [&](const Project& project) {
        if (!project.build(false)) state.SkipWithError("the native build failed");
      },
      [&](const Project& project) {
        if (!project.build(true)) state.SkipWithError("the WebAssembly build failed");
      });
}

void stamp_hit(benchmark::State& state) {
  Project project;
  if (!project.build(false)) state.SkipWithError("the native build failed");
  for (auto _ : state) {
    if (!project.build(false)) state.SkipWithError("the build failed");
  }
}

}  // namespace

BENCHMARK(cargo_version)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(first_native_build)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(wasm_build)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(stamp_hit)->Unit(benchmark::kMillisecond)->Iterations(200);

int main(int argc, char** argv) {
  prefer_system_toolchains();
  ::setenv("CARGO_HOME", NORVANE_CARGO_HOME, 1);
  run_with_ratios(argc, argv,
                  RatioReporter("cargo_version", "cargo --version",
                                {"first_native_build", "wasm_build", "stamp_hit"}));
}
