// Continuation JSON: encode (every checkpoint) and decode (every resume) of
// continuations of about 1 KB, 100 KB and 10 MB, each beside the engine JSON
// reader alone on the same bytes. "MB/s" is the operation's throughput over
// the text; "vs_parse" is that throughput over the reader's, measured in the
// same run (above 1: faster than parsing alone).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/state/encode.hpp"
#include "engine/state/json.hpp"

namespace {

using nrx_state::continuation::Continuation;
using nrx_state::heap::HeapCell;
using nrx_state::json::Json;
using nrx_state::value::Value;

// A continuation shaped like a running program's: a few frames of mixed
// locals, an operand stack, and a heap of objects and arrays that refer to
// one another, grown until the text reaches `target` bytes.
Continuation sample(std::size_t target) {
  Continuation c = Continuation::start("exec_local_3f0c9d2e", "sha256:5be1c0de", 1, "ts.subset.v1", 0, 6);
  c.frames.push_back({4, 17, {Value::number(3.25), Value::string("order-17"), Value::undefined()}});
  c.stack = {Value::number(42), Value::boolean(true)};
  c.frames[0].locals[0] = Value::ref(0);
  c.heap.emplace_back(Value::Array{});
  std::uint32_t k = 0;
  while (nrx_state::encode::encode_continuation(c)->size() < target) {
    // Batches grow with the heap, so the size is checked a few dozen times.
    for (std::size_t batch = 1 + c.heap.size() / 8; batch > 0; --batch, ++k) {
      Value::Object order;
      order.emplace("id", Value::string(fmt::format("order-{}", k)));
      order.emplace("amount", Value::number(k * 0.01 + 1.5));
      order.emplace("paid", Value::boolean(k % 3 == 0));
      order.emplace("customer", Value::string("Zoë Ångström"));
      order.emplace("lines", Value::ref(static_cast<std::uint32_t>(c.heap.size() + 1)));
      c.heap.emplace_back(std::move(order));
      c.heap.emplace_back(Value::Array{Value::number(k), Value::number(-7.0 * k), Value::null()});
      c.heap[0].get_if<HeapCell::Array>()->push_back(Value::ref(static_cast<std::uint32_t>(c.heap.size() - 2)));
    }
  }
  return c;
}

// Seconds per Json::parse of `text`, measured over at least a quarter second.
double parse_seconds(const std::string& text) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  std::int64_t runs = 0;
  do {
    auto tree = Json::parse(text);
    benchmark::DoNotOptimize(tree.has_value());
    ++runs;
  } while (clock::now() - start < std::chrono::milliseconds(250));
  return std::chrono::duration<double>(clock::now() - start).count() / static_cast<double>(runs);
}

// Times the benchmark loop running `op` and reports its throughput over
// `text` beside the reader's.
template <class Op>
void measure(benchmark::State& state, const std::string& text, Op op) {
  const double parse_time = parse_seconds(text);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) op();
  double op_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  auto bytes = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = bytes;
  state.counters["MB/s"] = bytes / 1e6 / op_time;
  state.counters["parse_MB/s"] = bytes / 1e6 / parse_time;
  state.counters["vs_parse"] = parse_time / op_time;
}

void encode_continuation(benchmark::State& state) {
  const Continuation c = sample(static_cast<std::size_t>(state.range(0)));
  const std::string text = *nrx_state::encode::encode_continuation(c);
  measure(state, text, [&] { benchmark::DoNotOptimize(nrx_state::encode::encode_continuation(c)); });
}

void decode_continuation(benchmark::State& state) {
  const std::string text = *nrx_state::encode::encode_continuation(sample(static_cast<std::size_t>(state.range(0))));
  measure(state, text, [&] { benchmark::DoNotOptimize(nrx_state::encode::decode_continuation(text)); });
}

}  // namespace

BENCHMARK(encode_continuation)->Arg(1'000)->Arg(100'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(decode_continuation)->Arg(1'000)->Arg(100'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
