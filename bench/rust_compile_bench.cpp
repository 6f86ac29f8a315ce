// Compile time of one Rust program file as discovery pays it
// (compile::compile_rust: the temporary copy, one nrx-rust-compile run, the
// artifact checks, the effect harness): for a program without effects, where
// cargo never runs, and for the two-effect test program once its harness is
// built (a stamp hit). Each against one `nrx-rust-compile --version` run in
// the same run (what starting the compiler costs at all), and beside the
// front and back end in-process. Sets PATH and CARGO_HOME as the tests do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "adapters/rust/compile.hpp"
#include "bench/ratio_reporter.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"
#include "compilers/rust/compiler.hpp"

namespace {

namespace fs = std::filesystem;
using norvane_adapters::compile::compile_rust;

const fs::path kCompiler = fs::path(NORVANE_BUILD_DIR) / "bin" / "nrx-rust-compile";

// A program of the size users write: helpers, loops, strings and durable
// operations, but no effect closure.
constexpr std::string_view kWithoutEffects =
    R"(use norvane::{invoke, join_all, sleep, wait_for_event};
use std::time::Duration;

fn total(prices: &Vec<f64>, discount: f64) -> f64 {
    let mut sum = 0.0;
    for price in prices {
        sum += price;
    }
    if sum > 100.0 { sum * (1.0 - discount) } else { sum }
}

fn label(count: f64) -> String {
    if count == 1.0 { String::from("item") } else { format!("{count} items") }
}

pub async fn main(order: Value) -> Result<Value, String> {
    let prices: Vec<f64> = vec![order["a"], order["b"], 12.5];
    let sum = total(&prices, 0.1);
    if sum <= 0.0 {
        return Err(String::from("empty order"));
    }
    let approval = wait_for_event("approved").await?;
    let (shipped, _) = join_all(vec![invoke("ship", json!({"sum": sum})), sleep(Duration::from_secs(60))]).await?;
    let mut notes = vec![];
    for i in 0..3 {
        notes.push(format!("{} #{i}", label(prices.len())));
    }
    Ok(json!({"sum": sum, "approval": approval, "shipped": shipped, "notes": notes}))
}
)";

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A project directory of its own, removed when dropped.
struct Project {
  fs::path root =
      fs::temp_directory_path() / ("norvane-compile-bench-" + norvane_system::paths::random_token());
  Project() { fs::create_directories(root); }
  ~Project() { fs::remove_all(root); }
};

void compiler_version(benchmark::State& state) {
  const std::string args[] = {"--version"};
  for (auto _ : state) {
    if (!norvane_system::paths::command_output(kCompiler.string(), args, {}))
      state.SkipWithError("no compiler");
  }
}

void in_process(benchmark::State& state) {
  for (auto _ : state) {
    if (!nrx_rust::compile(kWithoutEffects, "program.rs")) state.SkipWithError("refused");
  }
}

void without_cargo(benchmark::State& state) {
  Project project;
  for (auto _ : state) {
    if (!compile_rust(kWithoutEffects, "src/orders.rs", "orders", project.root, kCompiler)) {
      state.SkipWithError("the compile failed");
    }
  }
}

void stamp_hit(benchmark::State& state) {
  Project project;
  const std::string source =
      read(fs::path(NORVANE_SOURCE_DIR) / "adapters/testdata/rust_harness/program.rs");
  if (!compile_rust(source, "src/orders.rs", "orders", project.root, kCompiler)) {
    state.SkipWithError("the first compile failed");
  }
  for (auto _ : state) {
    if (!compile_rust(source, "src/orders.rs", "orders", project.root, kCompiler)) {
      state.SkipWithError("the compile failed");
    }
  }
}

}  // namespace

BENCHMARK(compiler_version)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(in_process)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(without_cargo)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(stamp_hit)->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char** argv) {
  prefer_system_toolchains();
  ::setenv("CARGO_HOME", NORVANE_CARGO_HOME, 1);
  run_with_ratios(argc, argv,
                  RatioReporter("compiler_version", "nrx-rust-compile --version",
                                {"in_process", "without_cargo", "stamp_hit"}));
}
