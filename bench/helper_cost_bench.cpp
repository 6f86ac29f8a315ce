// The instruction cost of the back end's shared helper functions: the
// instructions the engine counts, against its budget of 255 between two
// durable operations, for one call (its arguments, the call and the helper's
// whole run). Each figure is found by granting the engine fewer and fewer
// instructions until the call no longer completes; the time per iteration
// is of that search and means little.
#include <benchmark/benchmark.h>

#include <cmath>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/ir_text.hpp"
#include "compilers/backend/limits.hpp"
#include "engine/core/engine.hpp"
#include "engine/ir/encode.hpp"

namespace {

using namespace nrx_backend::ir_text;
using nrx_core::engine::Engine;
using nrx_core::engine::EngineOutcome;
using nrx_state::value::Value;

nrx_ir::Artifact artifact_of(const std::string& ir) {
  auto text = nrx_backend::compile_json(ir);
  if (!text) throw std::runtime_error(text.error().front().display());
  auto artifact = nrx_ir::encode::decode_artifact(*text);
  if (!artifact) throw std::runtime_error(artifact.error().display());
  return std::move(*artifact);
}

// The third argument, where a helper reads a table of padding: element k
// is k spaces, for k from 0 to `pads`.
Value pad_table(int pads) {
  Value::Array table;
  for (int k = 0; k <= pads; ++k) table.push_back(Value::string(std::string(static_cast<std::size_t>(k), ' ')));
  return Value::array(std::move(table));
}

bool completes(const nrx_ir::Artifact& artifact, const Value& x, bool go, std::uint32_t budget, int pads = -1) {
  std::vector<Value> args{x, Value::boolean(go)};
  if (pads >= 0) args.push_back(pad_table(pads));
  auto engine = Engine::start_with_args(artifact, "cost", nrx_ir::EngineCaps::current(), std::move(args));
  if (!engine) throw std::runtime_error(engine.error().display());
  return engine->run_until_host(budget).kind() != EngineOutcome::Kind::BudgetExhausted;
}

// The fewest instructions in which the program completes.
std::uint32_t counted(const nrx_ir::Artifact& artifact, const Value& x, bool go, int pads = -1) {
  std::uint32_t low = 1, high = 4096;
  while (low < high) {
    std::uint32_t mid = (low + high) / 2;
    if (completes(artifact, x, go, mid, pads)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// main(x, go) returns the helper's result when go is true, else x: the
// difference is the call's cost alone (the loads of x cancel), without the
// digit table a Python program builds once per execution.
void Cost(benchmark::State& state, std::string semantics, std::string name, double x, int digits,
          std::vector<Text> more = {}, int pads = -1) {
  std::vector<Text> args{var(1)};
  if (digits >= 0 || !more.empty()) args.push_back(num(digits));
  args.insert(args.end(), more.begin(), more.end());
  std::vector<int> params{1, 2};
  if (pads >= 0) params.push_back(3);
  nrx_ir::Artifact artifact =
      artifact_of(program(params, {if_(var(2), {ret(nrx_backend::ir_text::builtin(name, args))}), ret(var(1))}, semantics));
  std::uint32_t cost = 0;
  for (auto _ : state) cost = counted(artifact, Value::number(x), true, pads) - counted(artifact, Value::number(x), false, pads);
  state.counters["instructions"] = cost;
  state.counters["of_budget_pct"] = 100.0 * cost / static_cast<double>(nrx_backend::kBudget);
}

Value numbers(int n) {
  Value::Array items;
  for (int i = 0; i < n; ++i) items.push_back(Value::number(i + 0.5));
  return Value::array(std::move(items));
}

// A helper that walks a list, called where it stays a call (from a closure
// kept in a list, which nothing brings into the entry): the cost of a call
// over an empty list, and what each element adds, from lists of 0 and 8
// numbers. `args` follow the list; the sought value and the bounds miss,
// so that every element is looked at.
void ListCost(benchmark::State& state, std::string semantics, std::string name, std::vector<Text> args) {
  std::vector<Text> all{var(3)};
  all.insert(all.end(), args.begin(), args.end());
  nrx_ir::Artifact artifact = artifact_of(program(
      {1, 2},
      {declare(4, arr({lambda({3}, {ret(nrx_backend::ir_text::builtin(name, all))})})),
       if_(var(2), {ret(call_value(index(var(4), num(0)), {var(1)}))}), ret(var(1))},
      semantics));
  constexpr int kLong = 8;
  double empty = 0, each = 0;
  for (auto _ : state) {
    empty = counted(artifact, numbers(0), true) - static_cast<double>(counted(artifact, numbers(0), false));
    each = (counted(artifact, numbers(kLong), true) - counted(artifact, numbers(kLong), false) - empty) / kLong;
  }
  state.counters["call"] = empty;
  state.counters["per_element"] = each;
}

}  // namespace

// A 7-digit number (1234567.885 is a near-tie: the exact product decides),
// a 15-digit integer, and the cheap ones for scale.
BENCHMARK_CAPTURE(Cost, ts_floor, "ts.subset.v1", "floor", 1234567.891, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, ts_round, "ts.subset.v1", "round", 1234567.891, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, ts_min, "ts.subset.v1", "min", 1234567.891, 3)->Iterations(1);
BENCHMARK_CAPTURE(Cost, ts_toFixed_2_of_7_digits, "ts.subset.v1", "to_fixed", 1234567.891, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, ts_toFixed_2_of_7_digits_near_a_tie, "ts.subset.v1", "to_fixed", 1234567.885, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, ts_toFixed_2_of_0_05, "ts.subset.v1", "to_fixed", 0.05, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, ts_int_to_string_of_15_digits, "ts.subset.v1", "int_to_string", 123456789012345, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_floor, "py.subset.v1", "floor", 1234567.891, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_round, "py.subset.v1", "round", 1234567.891, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_round_2_of_7_digits_near_a_tie, "py.subset.v1", "round_digits", 1234567.885, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_round_2_of_7_digits, "py.subset.v1", "round_digits", 1234567.891, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_format_2f_of_7_digits, "py.subset.v1", "format_fixed", 1234567.891, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_format_2f_of_7_digits_near_a_tie, "py.subset.v1", "format_fixed", 1234567.885, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_format_3f_of_6_digits_carry, "py.subset.v1", "format_fixed", 999999.9996, 3)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_format_2f_of_11_digits, "py.subset.v1", "format_fixed", 12345678901.25, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_int_to_string_of_7_digits, "py.subset.v1", "int_to_string", 1234567, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, py_int_to_string_of_15_digits, "py.subset.v1", "int_to_string", 123456789012345, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, rust_round, "rust.subset.v1", "round", 1234567.891, -1)->Iterations(1);
BENCHMARK_CAPTURE(Cost, rust_format_2_of_7_digits_near_a_tie, "rust.subset.v1", "format_fixed", 1234567.885, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, rust_format_2_of_7_digits, "rust.subset.v1", "format_fixed", 1234567.891, 2)->Iterations(1);
BENCHMARK_CAPTURE(Cost, rust_int_to_string_of_15_digits, "rust.subset.v1", "int_to_string", 123456789012345, -1)->Iterations(1);
// `{:>12.2}` (9 places left of the fraction) and `{:>8}` of a number,
// padded from a table of spaces that main takes as its third argument.
BENCHMARK_CAPTURE(Cost, rust_pad_12_2_of_7_digits, "rust.subset.v1", "pad_number", 1234567.891, 2,
                  {num(9), var(3), num(1)}, 9)->Iterations(1);
BENCHMARK_CAPTURE(Cost, rust_pad_12_2_of_7_digits_near_a_tie, "rust.subset.v1", "pad_number", 1234567.885, 2,
                  {num(9), var(3), num(1)}, 9)->Iterations(1);
BENCHMARK_CAPTURE(Cost, rust_pad_8_of_a_2_digit_integer, "rust.subset.v1", "pad_number", 42, -1,
                  {num(8), var(3), num(1)}, 7)->Iterations(1);

const Text kNoKey = null();
const Text kNegate = lambda({9}, {ret(un("neg", var(9)))});
const Text kOrder = lambda({9, 10}, {ret(bin("sub", var(9), var(10)))});
BENCHMARK_CAPTURE(ListCost, ts_includes, "ts.subset.v1", "contains", {num(-1)})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, ts_indexOf, "ts.subset.v1", "index_of", {num(-1)})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, ts_findIndex, "ts.subset.v1", "find_index", {lambda({9}, {ret(boolean(false))})})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, ts_join, "ts.subset.v1", "join", {str(",")})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, ts_slice, "ts.subset.v1", "slice", {num(0), undef()})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, ts_min, "ts.subset.v1", "min_of", {kNoKey})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, ts_sum, "ts.subset.v1", "sum", {num(0)})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, ts_sort, "ts.subset.v1", "sort", {kOrder})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, py_in, "py.subset.v1", "contains", {num(-1)})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, py_slice, "py.subset.v1", "slice", {num(0), null()})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, py_min, "py.subset.v1", "min_of", {kNoKey})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, py_min_by_key, "py.subset.v1", "min_of", {kNegate})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, py_sum, "py.subset.v1", "sum", {num(0)})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, rust_contains, "rust.subset.v1", "contains", {num(-1)})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, rust_position, "rust.subset.v1", "index_of", {num(-1)})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, rust_slice, "rust.subset.v1", "slice", {num(0), null()})->Iterations(1);
BENCHMARK_CAPTURE(ListCost, rust_max, "rust.subset.v1", "max_of", {kNoKey})->Iterations(1);

BENCHMARK_MAIN();
