// Compile time of one Python program file through the Python adapter's four
// python3 runs (version, compile, effect values, effect sources), against one
// bare `python3 -c pass` start measured in the same run: a compile cannot
// cost less than four of those. Sets PATH (Debian's python3 first),
// PYTHONPATH and NRX_BACKEND as the tests do.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "adapters/python/compiler.hpp"
#include "adapters/python/adapter.hpp"
#include "bench/ratio_reporter.hpp"
#include "system/process.hpp"

namespace {

// The example program of `norvane init --language python`.
std::string scaffold_program() {
  const auto files = norvane_adapters::PythonAdapter().scaffold("bench", true);
  for (const auto& file : files.value()) {
    if (file.path == "src/program.py") return file.contents;
  }
  return {};
}

// A larger program: helpers, closures, loops, try and a group, 16 effects.
std::string larger_program() {
  std::string source =
      "from norvane import effect, gather, program, sleep, wait_for_event\n\n"
      "RATE = 3\n\n"
      "def price(item, qty=1):\n"
      "    if item['kind'] == 'book':\n        return item['price'] * qty\n"
      "    elif item['kind'] == 'food':\n        return item['price'] * qty * 2\n"
      "    return item['price'] * RATE\n\n"
      "@program\nasync def main(order):\n"
      "    total = 0\n    seen = []\n"
      "    count = 0\n"
      "    def bump():\n        nonlocal count\n        count += 1\n        return count\n";
  for (int i = 0; i < 16; ++i) {
    source += fmt::format(
        "    item{0} = await effect('item{0}', lambda: {{'kind': 'book', 'price': {0}}})\n"
        "    try:\n        total += price(item{0}, {0} % 3 + 1)\n"
        "    except Exception as e:\n        seen.append(e)\n"
        "    bump()\n",
        i);
  }
  source +=
      "    both = await gather(sleep(1), wait_for_event('approved'))\n"
      "    for x in seen:\n        total -= 1\n"
      "    return {'total': total, 'count': count, 'approved': both[1]}\n";
  return source;
}

void python_start(benchmark::State& state) {
  const std::string args[] = {"-c", "pass"};
  const std::string env[] = {"PYTHONSAFEPATH=1"};
  for (auto _ : state) {
    if (!norvane_system::paths::command_output("python3", args, {}, env)) {
      state.SkipWithError("no python3");
    }
  }
}

void compile(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    const auto compiled = norvane_adapters::python::compile(source, "src/program.py");
    if (!compiled) state.SkipWithError(compiled.error().title().c_str());
  }
}

void compile_scaffold(benchmark::State& state) { compile(state, scaffold_program()); }
void compile_larger(benchmark::State& state) { compile(state, larger_program()); }

}  // namespace

BENCHMARK(python_start)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(compile_scaffold)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(compile_larger)->Unit(benchmark::kMillisecond)->Iterations(30);

int main(int argc, char** argv) {
  prefer_system_toolchains();
  ::setenv("PYTHONPATH", NORVANE_PYTHONPATH, 1);
  ::setenv("NRX_BACKEND", NRX_BACKEND_PATH, 1);
  run_with_ratios(argc, argv,
                  RatioReporter("python_start", "one python3 start",
                                {"compile_scaffold", "compile_larger"}));
}
