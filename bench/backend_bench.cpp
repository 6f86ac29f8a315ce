// Compile time of the compiler back end on a generated program of 2,000
// statements (one a line, as the front ends see it): an entry function that
// awaits an effect every few lines between arithmetic, branches, literals,
// loops, closures, try/catch and concurrent groups, and 50 helper functions.
// The IR is read from its JSON text, lowered, checked against the budget,
// written and hashed: what one run of nrx-backend costs beside process start.
//
// "vs_engine_read" compares it with what the engine spends reading and
// validating the artifact it produced, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/ir_text.hpp"
#include "engine/ir/encode.hpp"
#include "engine/ir/validate.hpp"

namespace {

using namespace nrx_backend::ir_text;

constexpr int kHelpers = 50;
constexpr int kLines = 2000;

struct Generated {
  std::string ir;
  int lines = 0;
};

// Seven statements of arithmetic, a branch and an array.
Text helper(int id) {
  const int p = 100000 + id * 10, t = p + 1, u = p + 2;
  return function(id, fmt::format("helper{}", id), {p},
                  {declare(t, bin("mul", var(p), num(id))),
                   if_(bin("gt", var(t), num(100)), {assign(var(t), num(2), "div")}, {assign(var(t), num(1), "add")}),
                   declare(u, arr({var(t), bin("add", var(t), num(1))})),
                   ret(bin("add", bin("add", index(var(u), num(0)), index(var(u), num(1))), num(id)))});
}

Generated generate() {
  Generated out;
  out.lines = kHelpers * 7;
  std::vector<Text> functions;
  const int acc = 1;
  std::vector<Text> body = {declare(acc, num(0))};
  for (int k = 0; out.lines < kLines; ++k) {
    const int base = 10 + k * 10;
    const int a = base, b = base + 1, c = base + 2, list = base + 3, v = base + 4, o = base + 5, e = base + 6,
              f = base + 7, r = base + 8;
    const std::uint32_t line = static_cast<std::uint32_t>(out.lines + 1);
    std::vector<Text> block = {
        declare(a, effect(str(fmt::format("step{}", k)), obj({{"i", num(k)}, {"acc", var(acc)}}))),
        declare(b, bin("add", member(var(a), "total"), bin("mul", num(k), num(2)))),
        declare(c),
        if_(bin("gt", var(b), num(10)), {assign(var(c), bin("sub", var(b), num(1)))},
            {assign(var(c), bin("add", var(b), num(1)))}),
        declare(list, arr({var(b), var(c), bin("add", str("x"), num(k))})),
        for_each(v, true, var(list), {assign(var(acc), num(1), "add")}),
        declare(o, obj({{"n", var(b)}, {"ok", logic("and", bin("ge", var(b), num(0)), bin("lt", var(c), num(100)))}})),
        declare(f, lambda({}, {ret(member(var(o), "n"))})),
        assign(var(acc), call(1 + k % kHelpers, {call_value(var(f), {})}), "add"),
        try_({declare(r, effect(str(fmt::format("risky{}", k))))}, std::vector{assign(var(acc), num(1), "add")}, e),
    };
    if (k % 10 == 9) {
      block.push_back(expr(all({effect(str(fmt::format("a{}", k))), sleep(num(1000)), wait(str("go"))})));
    }
    for (Text& statement : block) body.push_back(at_line(line, statement));
    out.lines += 16;  // the statements above, with the if's and try's inner lines
  }
  body.push_back(ret(var(acc)));
  functions.push_back(function(0, "main", {}, body, true));
  for (int id = 1; id <= kHelpers; ++id) functions.push_back(helper(id));
  out.ir = document(functions);
  return out;
}

double engine_read_seconds(const std::string& artifact) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  int reads = 0;
  do {
    auto decoded = nrx_ir::encode::decode_artifact(artifact);
    benchmark::DoNotOptimize(nrx_ir::validate::validate(*decoded, nrx_ir::EngineCaps::current()));
    ++reads;
  } while (clock::now() - start < std::chrono::milliseconds(250));
  return std::chrono::duration<double>(clock::now() - start).count() / reads;
}

void compile_program(benchmark::State& state) {
  const Generated program = generate();
  auto artifact = nrx_backend::compile_json(program.ir);
  if (!artifact) {
    state.SkipWithError(artifact.error().front().json_line().c_str());
    return;
  }
  const double engine_read = engine_read_seconds(*artifact);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(nrx_backend::compile_json(program.ir));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  state.counters["lines"] = program.lines;
  state.counters["ir_bytes"] = static_cast<double>(program.ir.size());
  state.counters["artifact_bytes"] = static_cast<double>(artifact->size());
  state.counters["ms"] = seconds * 1000;
  state.counters["vs_engine_read"] = seconds / engine_read;
}

BENCHMARK(compile_program)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
