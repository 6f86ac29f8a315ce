// Instructions per second of the interpreter loop on a compute-bound program
// (a loop of arithmetic and property access), driven through run_until_host
// with the driver's budget of 256 and re-entered after every budget stop; the
// driver itself would stop there, so this measures the loop alone.
//
// Beside it, in the same run, the rate of a loop of Nop and Jump only: the
// cost of fetch and dispatch with nothing to compute. "vs_dispatch" is how
// many times longer an instruction of the compute loop takes.
//
// Then the rate of calls to the last of N functions, which the engine finds
// by id on every call and every return; "vs_one_function" is its cost
// against a program of one callee, measured in the same run.
//
// Then the engine's side of one durable effect (run, persist, checkpoint:
// dead locals reset, absorb, collect, delta) while the execution holds a live
// array of N objects; "vs_empty_heap" is its cost against the same loop with
// no live heap, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/core/engine.hpp"
#include "engine/core/test_assembler.hpp"

namespace {

using nrx_core::engine::Engine;
using nrx_core::engine::EngineOutcome;
using nrx_core::engine::kDriverBudget;
using nrx_core::test::ArtifactBuilder;
using nrx_core::test::FunctionBuilder;
using nrx_core::test::Label;

constexpr double kIterations = 20000;

// o = {sum: 0}; for (i = 0; i < kIterations; i = i + 1) o.sum = o.sum + i * 2; return o.sum
nrx_ir::Artifact compute_program() {
  FunctionBuilder f;
  f.new_object().store(0).num(0).store(1).load(0).num(0).set_prop("sum").pop();
  Label top = f.label();
  f.load(0).load(0).get_prop("sum").load(1).num(2).mul().add().set_prop("sum").pop();
  f.load(1).num(1).add().store(1);
  f.load(1).num(kIterations).lt().jump_if_true(top);
  f.load(0).get_prop("sum").ret();
  return nrx_core::test::program(f);
}

// Never ends: fifteen Nops and a Jump back.
nrx_ir::Artifact dispatch_program() {
  FunctionBuilder f;
  Label top = f.label();
  for (int i = 0; i < 15; ++i) f.nop();
  f.jump(top);
  return nrx_core::test::program(f);
}

Engine started(const nrx_ir::Artifact& artifact) {
  return *Engine::start_with_args(artifact, "bench", nrx_ir::EngineCaps::current(), {});
}

// Runs the program until it asks its host for something, which a program
// without durable steps does first to checkpoint its completion; false when
// it stops any other way.
bool run_to_request(const nrx_ir::Artifact& artifact) {
  Engine engine = started(artifact);
  EngineOutcome outcome = engine.run_until_host(kDriverBudget);
  while (outcome.kind() == EngineOutcome::Kind::BudgetExhausted) outcome = engine.run_until_host(kDriverBudget);
  return outcome.kind() == EngineOutcome::Kind::Request;
}

// Seconds per unit of whole runs that each do `units` of work, measured over
// a quarter second; 0 when a run fails.
template <class Run>
double seconds_per_unit(Run run_once, double units) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  std::int64_t runs = 0;
  do {
    if (!run_once()) return 0;
    ++runs;
  } while (clock::now() - start < std::chrono::milliseconds(250));
  return std::chrono::duration<double>(clock::now() - start).count() / (static_cast<double>(runs) * units);
}

// Instructions one run of the compute program executes, counted one call at a time.
std::int64_t instructions_per_run(const nrx_ir::Artifact& artifact) {
  Engine engine = started(artifact);
  std::int64_t count = 0;
  while (engine.run_until_host(1).kind() == EngineOutcome::Kind::BudgetExhausted) ++count;
  return count;
}

// Seconds per instruction of the dispatch loop, measured over a quarter second.
double dispatch_seconds_per_instruction() {
  Engine engine = started(dispatch_program());
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  std::int64_t calls = 0;
  do {
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(engine.run_until_host(kDriverBudget));
    calls += 1000;
  } while (clock::now() - start < std::chrono::milliseconds(250));
  return std::chrono::duration<double>(clock::now() - start).count() / static_cast<double>(calls * kDriverBudget);
}

void compute_loop(benchmark::State& state) {
  const nrx_ir::Artifact artifact = compute_program();
  const std::int64_t per_run = instructions_per_run(artifact);
  const double dispatch = dispatch_seconds_per_instruction();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run_to_request(artifact)) {
      state.SkipWithError("the compute program did not complete");
      return;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double instructions = static_cast<double>(per_run) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
  state.counters["instr/s"] = instructions / seconds;
  state.counters["dispatch_instr/s"] = 1 / dispatch;
  state.counters["vs_dispatch"] = seconds / instructions / dispatch;
}

constexpr double kCalls = 20000;

// for (i = 0; i < kCalls; i = i + 1) f<N>(); with functions f1 … fN that each return undefined
nrx_ir::Artifact calls_program(nrx_ir::FuncId functions) {
  FunctionBuilder entry(0);
  entry.num(0).store(0);
  Label top = entry.label();
  entry.call(functions, 0).pop().load(0).num(1).add().store(0).load(0).num(kCalls).lt().jump_if_true(top);
  entry.undef().ret();
  ArtifactBuilder builder;
  builder.function(entry);
  for (nrx_ir::FuncId id = 1; id <= functions; ++id) builder.function(FunctionBuilder(id).undef().ret());
  return builder.build();
}

void calls_among_functions(benchmark::State& state) {
  const nrx_ir::Artifact artifact = calls_program(static_cast<nrx_ir::FuncId>(state.range(0)));
  const nrx_ir::Artifact one = calls_program(1);
  const double one_function = seconds_per_unit([&one] { return run_to_request(one); }, kCalls);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run_to_request(artifact)) {
      state.SkipWithError("the calls program did not complete");
      return;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double calls = kCalls * static_cast<double>(state.iterations());
  state.counters["calls/s"] = calls / seconds;
  state.counters["vs_one_function"] = seconds / calls / one_function;
}

constexpr double kEffects = 200;

// a = [{}, … N objects]; for (i = 0; i < kEffects; i = i + 1) effect("k"); return a
nrx_ir::Artifact effect_program(double objects) {
  FunctionBuilder f;
  f.new_array().store(0).num(0).store(1);
  Label fill = f.label();
  Label filled = f.forward();
  f.load(1).num(objects).lt().jump_if_false(filled);
  f.load(0).new_object().array_push().pop().load(1).num(1).add().store(1).jump(fill);
  f.place(filled).num(0).store(1);
  Label top = f.label();
  f.str("k").effect().pop().load(1).num(1).add().store(1).load(1).num(kEffects).lt().jump_if_true(top);
  f.load(0).ret();
  return nrx_core::test::program(f);
}

// Starts the program and answers every request as a host that stores nothing
// would; false when the run ends any other way than completing.
bool run_effects(const nrx_ir::Artifact& artifact) {
  using nrx_core::protocol::HostRequest;
  using nrx_core::protocol::HostResponse;
  Engine engine = started(artifact);
  for (;;) {
    EngineOutcome outcome = engine.run_until_host(kDriverBudget);
    if (outcome.kind() == EngineOutcome::Kind::BudgetExhausted) continue;
    if (outcome.kind() == EngineOutcome::Kind::Completed) return true;
    const auto* request = outcome.get_if<EngineOutcome::Request>();
    if (!request) return false;
    HostResponse response = HostResponse::ack();
    if (const auto* persist = request->request.get_if<HostRequest::PersistCheckpoint>()) {
      response = HostResponse::persist_confirmed(persist->revision);
    } else if (request->request.kind() == HostRequest::Kind::RunEffect) {
      response = HostResponse::effect_result(nrx_state::value::Value::number(1));
    }
    if (!engine.apply_host_response(std::move(response))) return false;
  }
}

void effect_round_trips(benchmark::State& state) {
  const nrx_ir::Artifact artifact = effect_program(static_cast<double>(state.range(0)));
  const nrx_ir::Artifact empty = effect_program(0);
  const double empty_heap = seconds_per_unit([&empty] { return run_effects(empty); }, kEffects);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run_effects(artifact)) {
      state.SkipWithError("the effect program did not complete");
      return;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double effects = kEffects * static_cast<double>(state.iterations());
  state.counters["us/effect"] = seconds / effects * 1e6;
  state.counters["vs_empty_heap"] = seconds / effects / empty_heap;
}

}  // namespace

BENCHMARK(compute_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(calls_among_functions)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(effect_round_trips)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
