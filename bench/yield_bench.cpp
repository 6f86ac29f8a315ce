// What long loops cost once the back end cuts them with its own yields:
// yields and commits per execution, the checkpoint body each yield stores
// (the whole continuation, or a delta of it) as n grows, and time per
// element with synchronous=FULL against the same run with synchronous=OFF.
// Programs over n elements: the sum of n numbers, an order of n lines through
// map, filter and reduce (three loops of the entry), a sort of n records by a
// number key, toFixed(2) of each of n prices, and a loop of n x n rounds.
// The files live under TMPDIR (or /tmp): point it at the disk to measure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/sqlite_bench.hpp"
#include "compilers/backend/backend.hpp"
#include "compilers/backend/ir_text.hpp"
#include "engine/host-sqlite/driver.hpp"

namespace {

using namespace nrx_backend::ir_text;
using nrx_bench::sync_pragma;
using nrx_bench::TempDir;
using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::Value;

constexpr const char* kDirPrefix = "yield-bench";

std::string sum_program() {
  return program({1}, {declare(4, num(0)), for_each(2, true, var(1), {assign(var(4), var(2), "add")}), ret(var(4))});
}

// lines.map(l => ({ sku: l.sku, amount: l.qty * l.price }))
//      .filter(o => o.amount > 10).reduce((total, o) => total + o.amount, 0)
std::string order_program() {
  const Text lines = var(1), mapped = var(2), kept = var(3), total = var(4), l = var(5), o = var(6), k = var(7);
  return program({1}, {declare(2, arr({})),
                       for_each(5, true, lines,
                                {push(mapped, obj({{"sku", member(l, "sku")},
                                                   {"amount", bin("mul", member(l, "qty"), member(l, "price"))}}))}),
                       declare(3, arr({})),
                       for_each(6, true, mapped, {if_(bin("gt", member(o, "amount"), num(10)), {push(kept, o)})}),
                       declare(4, num(0)),
                       for_each(7, true, kept, {assign(total, member(k, "amount"), "add")}),
                       ret(total)});
}

// lines.slice().sort((a, b) => a.price - b.price)[0].price
std::string sort_program() {
  const Text a = var(21), b = var(22);
  return program({1}, {declare(2, builtin("sort", {var(1), lambda({21, 22}, {ret(bin("sub", member(a, "price"),
                                                                                       member(b, "price")))})})),
                       ret(member(index(var(2), num(0)), "price"))});
}

// for (const l of lines) text = l.price.toFixed(2)
std::string fixed_program() {
  return program({1}, {declare(2, str("")),
                       for_each(3, true, var(1), {assign(var(2), builtin("to_fixed", {member(var(3), "price"), num(2)}))}),
                       ret(var(2))});
}

// for (let i = 0; i < n; i++) for (let j = 0; j < n; j++) total += i * j, n the input's length
std::string nested_program() {
  const Text n = var(2), i = var(3), j = var(4), total = var(5);
  auto counting = [](int binding, Text below, std::vector<Text> body) {
    return while_(bin("lt", var(binding), below), body, {declare(binding, num(0))}, {assign(var(binding), num(1), "add")});
  };
  return program({1}, {declare(2, length(var(1))), declare(5, num(0)),
                       counting(3, n, {counting(4, n, {assign(total, bin("mul", i, j), "add")})}), ret(total)});
}

Value input_of(const std::string& name, int n) {
  Value::Array items;
  for (int i = 0; i < n; ++i) {
    if (name == "sum" || name == "nested") {
      items.push_back(Value::number(i + 1));
    } else {
      items.push_back(Value::object({{"sku", Value::string(fmt::format("sku-{}", i % 50))},
                                     {"qty", Value::number(1 + i % 7)},
                                     {"price", Value::number(0.5 + i % 13)}}));
    }
  }
  return Value::array(std::move(items));
}

const std::string& artifact_of(const std::string& name) {
  static std::map<std::string, std::string> compiled;
  auto found = compiled.find(name);
  if (found != compiled.end()) return found->second;
  static const std::map<std::string, std::string (*)()> programs = {
      {"sum", sum_program}, {"order", order_program}, {"sort", sort_program},
      {"fixed", fixed_program}, {"nested", nested_program}};
  auto text = nrx_backend::compile_json(programs.at(name)());
  if (!text) throw std::runtime_error(text.error().front().display());
  return compiled.emplace(name, *text).first->second;
}

std::optional<SqliteHost> open_bench_host(const TempDir& dir, bool sync_full) {
  auto host = SqliteHost::open(dir.file("engine.db"), "");
  if (!host || !nrx_host_sqlite::store::exec_batch(host->store.conn(), sync_pragma(sync_full))) return std::nullopt;
  return std::move(*host);
}

// One execution, counted: its yields, its commits (each yield registers a
// timer, checkpoints, resolves the timer and checkpoints again) and the
// sizes of the checkpoint bodies it stores.
struct Counted {
  double yields = 0;
  double commits = 0;
  double median_body = 0;
  double largest_body = 0;
};

std::optional<Counted> count_one(const std::string& name, int n) {
  TempDir dir(kDirPrefix);
  auto host = open_bench_host(dir, false);
  if (!host) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  host->set_trace([&sizes](nrx_host_sqlite::trace::HostTraceEvent event) {
    if (event.kind == nrx_host_sqlite::trace::Kind::Checkpoint && event.bytes) sizes.push_back(*event.bytes);
  });
  auto run = nrx_host_sqlite::runtime::start_execution_with_args(*host, artifact_of(name), "probe", {input_of(name, n)});
  if (!run || run->status != nrx_state::continuation::ExecutionStatus::Completed || sizes.empty()) return std::nullopt;
  auto& hits = host->crash.hits;
  Counted out;
  out.yields = hits["after_register_timer"];
  out.commits = hits["after_register_timer"] + hits["before_timer_fired"] + hits["after_persist_checkpoint"] +
                hits["after_persist_effect"];
  std::ranges::sort(sizes);
  out.median_body = static_cast<double>(sizes[sizes.size() / 2]);
  out.largest_body = static_cast<double>(sizes.back());
  return out;
}

void run_loop(benchmark::State& state, const std::string& name, int n, bool sync_full) {
  auto counted = count_one(name, n);
  TempDir dir(kDirPrefix);
  auto host = open_bench_host(dir, sync_full);
  if (!counted || !host) {
    state.SkipWithError("the program did not complete");
    return;
  }
  const std::vector<Value> args{input_of(name, n)};
  std::uint64_t run = 0;
  for (auto _ : state) {
    auto result = nrx_host_sqlite::runtime::start_execution_with_args(*host, artifact_of(name),
                                                                      "run" + std::to_string(++run), args);
    if (!result || result->status != nrx_state::continuation::ExecutionStatus::Completed) {
      state.SkipWithError("the program did not complete");
      return;
    }
  }
  state.counters["elements"] = n;
  state.counters["yields"] = counted->yields;
  state.counters["commits"] = counted->commits;
  state.counters["elements_per_yield"] = n / std::max(counted->yields, 1.0);
  state.counters["median_body_bytes"] = counted->median_body;
  state.counters["largest_body_bytes"] = counted->largest_body;
  state.counters["us_per_element"] =
      benchmark::Counter(n / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Prints each synchronous=FULL run as a multiple of the same program and n
// with synchronous=OFF, measured in the same run.
class SyncRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (!run.error_occurred) ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, ms] : ms_) {
      if (!name.ends_with("sync:FULL")) continue;
      auto off = ms_.find(name.substr(0, name.size() - 4) + "OFF");
      if (off == ms_.end() || off->second <= 0) continue;
      fmt::print("{}: {:.1f} ms, {:.3g}x synchronous=OFF ({:.1f} ms)\n", name, ms, ms / off->second, off->second);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::vector<int>> sizes = {
      {"sum", {100, 1000, 10000}}, {"order", {100, 1000}}, {"sort", {100, 500}}, {"fixed", {100, 1000}}, {"nested", {100}}};
  for (const auto& [name, ns] : sizes) {
    for (const int n : ns) {
      for (const bool sync_full : {false, true}) {
        std::string id = fmt::format("{}/n:{}/sync:{}", name, n, sync_full ? "FULL" : "OFF");
        benchmark::RegisterBenchmark(id.c_str(), run_loop, name, n, sync_full)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(n >= 10000 ? 1 : 3);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  SyncRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
