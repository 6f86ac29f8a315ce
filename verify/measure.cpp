/*
 * Measures one program and, for `verify`, probes its recovery. `run` makes a baseline execution
 * with a restore timer and an effect recording, and derives checkpoint, restore and provider-call
 * figures from its trace. When faults are requested, fresh executions are crashed at chosen
 * checkpoints, resumed, and judged against the baseline's status, result and effect keys. The
 * helpers turn traces into samples and key lists, pick fault points, count duplicate and missing
 * effects, and summarize values into distributions.
 */
#include "verify/measure.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>

#include "adapters/model.hpp"
#include "base/text.hpp"
#include "cli/text.hpp"

namespace norvane_verify::bench {

namespace {

using Monotonic = std::chrono::steady_clock;
using norvane_cli::cli::Faults;
using nrx_host_sqlite::trace::Kind;

constexpr std::string_view kCpuInfo = "/proc/cpuinfo";
constexpr std::string_view kModelName = "model name";
constexpr std::string_view kDefaultCpu = "x86_64";

double to_ms(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

bool is_effect(const HostTraceEvent& event) { return event.kind == Kind::Effect; }

std::uint64_t count_if(std::span<const HostTraceEvent> trace, auto predicate) {
  return static_cast<std::uint64_t>(std::ranges::count_if(trace, predicate));
}

// Effect events answered from the journal rather than from the provider.
std::uint64_t journal_hits(std::span<const HostTraceEvent> trace) {
  return count_if(trace, [](const HostTraceEvent& e) { return is_effect(e) && e.journal_hit; });
}

// What every probe is judged against.
struct Healthy {
  nrx_state::continuation::ExecutionStatus status;
  std::optional<Value> result;
  // Provider keys are in trace order with repeats kept; `recorded` holds the baseline's effect
  // calls, replayed to every probe.
  std::vector<std::string> provider_keys;
  std::vector<Recorded> recorded;
};

// Two absent results are equal and an absent result never equals a present one; otherwise
// `Value::eq` decides.
bool same_result(const std::optional<Value>& a, const std::optional<Value>& b) {
  if (!a || !b) return !a && !b;
  return Value::eq(*a, *b);
}

CliResult<FaultCase> probe(const BenchRequest& request, std::uint64_t boundary,
                           const Healthy& healthy) {
  // The recording is seeded with the baseline's calls, so a probe's effects get the baseline's
  // answers.
  auto recording = std::make_shared<Recording>();
  recording->calls = healthy.recorded;
  auto stopped = execute(request, boundary, nullptr, fault_case(request.effects, recording));
  if (!stopped) return std::unexpected(std::move(stopped.error()));

  FaultCase judged{.boundary = boundary};
  // A boundary the run never reaches leaves it uncrashed: the case gets the run's time and no
  // resume is judged.
  if (!stopped->crashed) {
    judged.recovery_ms = stopped->elapsed_ms;
    return judged;
  }
  // The snapshot's length later marks where the resumed events begin in the full trace.
  const auto at_crash = stopped->trace->copy();
  // An effect completed by the execution or by a child it invoked.
  auto& store = stopped->host.store;
  // If the executions cannot be listed, no key counts as completed before the crash.
  const auto executions = store.executions().value_or(std::vector<nrx_host_sqlite::store::ExecutionRow>());
  const auto completed = [&](std::string_view key) {
    return std::ranges::any_of(executions, [&](const nrx_host_sqlite::store::ExecutionRow& execution) {
      auto row = store.effect(execution.id, key);
      return row && *row && (*row)->status == to_string(nrx_host_sqlite::store::EffectStatus::Completed);
    });
  };
  // A key counts as completed if any execution's store row, parent or child, shows it completed at
  // the crash. Re-invoking such a key after the resume counts as a duplicate.
  std::set<std::string, std::less<>> completed_before;
  for (std::string& key : provider_keys(at_crash)) {
    if (completed(key)) completed_before.insert(std::move(key));
  }

  // Clearing the crash target lets the resumed run go to its end instead of crashing again.
  stopped->host.crash.target.reset();
  const auto start = Monotonic::now();
  auto resumed = nrx_host_sqlite::runtime::resume_execution(stopped->host, request.artifact_json,
                                                            kExecutionId);
  judged.recovery_ms = milliseconds_since(start);
  // A resume error is not a command error: the case is returned with its recovery time only.
  if (!resumed) return judged;

  const auto trace = stopped->trace->copy();
  const std::span<const HostTraceEvent> all_events(trace);
  // The `min` keeps the split within the trace; `after` holds only the events of the resumed run.
  const std::size_t split = std::min(at_crash.size(), trace.size());
  const auto after = all_events.subspan(split);
  const auto after_keys = provider_keys(after);
  // Provider keys before the crash, followed by those after it, in trace order.
  auto all_keys = provider_keys(all_events.first(split));
  all_keys.insert(all_keys.end(), after_keys.begin(), after_keys.end());

  judged.duplicate_effects = duplicate_effects(after_keys, completed_before);
  judged.mismatch =
      resumed->status != healthy.status || !same_result(resumed->result, healthy.result);
  judged.missing_effects = missing_effects(healthy.provider_keys, all_keys);
  judged.provider_invocations = all_keys.size();
  judged.resume_provider_invocations = after_keys.size();
  judged.journal_hits = journal_hits(after);
  // Matched only without duplicates, without missing effects, and with the baseline's status and
  // result.
  judged.matched = judged.duplicate_effects == 0 && judged.missing_effects == 0 && !judged.mismatch;
  return judged;
}

CliResult<FaultInjection> inject_faults(const BenchRequest& request, Faults faults,
                                        std::uint64_t checkpoints, const Healthy& healthy) {
  const auto points = fault_points(checkpoints, faults);
  // With zero checkpoints there are no points to probe, so the command fails.
  if (points.empty())
    return std::unexpected(CliError::plain(std::string(message::nothing_to_recover)));

  FaultInjection section{.mode = std::string(norvane_cli::cli::to_string(faults)),
                         .fault_points_total = checkpoints};
  std::vector<double> recovery;
  for (const std::uint64_t boundary : points) {
    auto judged = probe(request, boundary, healthy);
    // The first probe error aborts the whole section.
    if (!judged) return std::unexpected(std::move(judged.error()));
    const FaultCase& c = section.cases.emplace_back(*judged);
    (c.matched ? section.successful_recoveries : section.failed_recoveries) += 1;
    section.result_mismatches += c.mismatch ? 1 : 0;
    section.duplicate_effects += c.duplicate_effects;
    section.missing_effects += c.missing_effects;
    section.provider_invocations += c.provider_invocations;
    section.journal_hits += c.journal_hits;
    recovery.push_back(c.recovery_ms);
  }
  section.fault_points_tested = section.cases.size();
  section.recovery_ms = distribution(recovery, false);
  return section;
}

Environment environment() {
  // An unreadable cpuinfo becomes empty text, so `cpu_model` returns its default.
  const std::string cpuinfo = norvane_cli::text::read_file(kCpuInfo).value_or("");
  return Environment{"linux", "x86_64", "in-process sqlite host", cpu_model(cpuinfo)};
}

}  // namespace

CliResult<Report> run(BenchRequest request) {
  // Refused before any execution when the program has effects but no source was chosen.
  if (request.has_effects && std::holds_alternative<EffectSource::None>(request.effects.kind)) {
    return std::unexpected(CliError(std::string(message::needs_source))
                               .message(std::string(message::needs_source_message))
                               .detail("Fixtures", "--effects fixtures.json")
                               .detail("Record once", "--effects live"));
  }
  auto recording = std::make_shared<Recording>();
  auto restore_timer = std::make_shared<RestoreTimer>(request);
  const auto cpu_before = cpu_time();
  auto baseline =
      execute(request, std::nullopt, restore_timer, effect_setup(request.effects, recording));
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  // Subtracting the time restore timing spent keeps its cost out; a result of zero or below is
  // reported as 0.
  const auto cpu_run = cpu_time() - cpu_before - restore_timer->cpu_spent();
  const double cpu_ms = cpu_run > std::chrono::nanoseconds(0) ? to_ms(cpu_run) : 0;
  // A run without a crash point must not crash; only after this check is `result` present.
  if (baseline->crashed) {
    return std::unexpected(CliError::plain(std::string(message::baseline_crashed)));
  }

  Healthy healthy{baseline->result->status, baseline->result->result, {}, {}};
  const auto trace = baseline->trace->copy();
  auto checkpoints = checkpoint_samples(trace);
  auto restores = restore_timer->times();
  // A failed restore timing aborts the run.
  if (!restores) return std::unexpected(std::move(restores.error()));
  std::vector<double> durations;
  std::vector<double> sizes;
  for (const CheckpointSample& sample : checkpoints) {
    durations.push_back(sample.duration_ms);
    sizes.push_back(static_cast<double>(sample.bytes));
  }
  // Copied after the baseline finished, so every probe replays the complete set of calls.
  healthy.recorded = recording->copy();
  healthy.provider_keys = provider_keys(trace);

  Report report{.program = request.program_id,
                .engine_version = std::string(norvane_adapters::kRequiredCompilerVersion),
                .artifact_hash = request.artifact_hash};
  if (request.faults) {
    auto section = inject_faults(request, *request.faults, checkpoints.size(), healthy);
    if (!section) return std::unexpected(std::move(section.error()));
    report.fault_injection = std::move(*section);
  }

  Baseline& b = report.baseline;
  b.durable_boundaries = checkpoints.size();
  b.healthy_runtime_ms = baseline->elapsed_ms;
  // Only the checkpoint durations carry a total; sizes and restore times do not.
  b.checkpoint_ms = distribution(durations, true);
  b.continuation_bytes = distribution(sizes, false);
  b.continuation_restore_ms = distribution(*restores, false);
  b.provider_invocations = healthy.provider_keys.size();
  b.journal_hits = journal_hits(trace);
  // Counts checkpoints taken while suspended, one per awaited event.
  b.events_awaited = count_if(
      trace, [](const HostTraceEvent& e) { return e.kind == Kind::Checkpoint && e.suspended; });
  b.cpu_ms = cpu_ms;
  b.status = std::string(to_string(healthy.status));
  b.result = value_to_json(healthy.result);
  report.checkpoints = std::move(checkpoints);
  report.environment = environment();
  return report;
}

// One sample per checkpoint event, in order; a missing revision or size becomes 0.
std::vector<CheckpointSample> checkpoint_samples(std::span<const HostTraceEvent> trace) {
  std::vector<CheckpointSample> samples;
  for (const HostTraceEvent& event : trace) {
    if (event.kind != Kind::Checkpoint) continue;
    samples.push_back(CheckpointSample{event.revision.value_or(0), to_ms(event.elapsed),
                                       event.bytes.value_or(0), event.suspended});
  }
  return samples;
}

// Keeps effect events that reached the provider and carry a key, in order and with repeats.
std::vector<std::string> provider_keys(std::span<const HostTraceEvent> trace) {
  std::vector<std::string> keys;
  for (const HostTraceEvent& event : trace) {
    if (is_effect(event) && !event.journal_hit && event.effect_key)
      keys.push_back(*event.effect_key);
  }
  return keys;
}

// An empty list leaves every field unset except `total`, which is 0 when asked for. Percentiles
// use nearest rank: for sorted [1,2,3,4], p50 is rank ceil(2)=2, giving 2, and p95 is rank
// ceil(3.8)=4, giving 4.
Distribution distribution(std::span<const double> values, bool with_total) {
  Distribution d;
  if (values.empty()) {
    if (with_total) d.total = 0;
    return d;
  }
  std::vector<double> sorted(values.begin(), values.end());
  std::ranges::stable_sort(sorted, std::less<double>());
  const double count = static_cast<double>(sorted.size());
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  // The rank ceil(p * count) of a percentile below 1 lies in [1, count] for a
  // list that is not empty; the clamp only guards against rounding.
  const auto at = [&](double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p * count));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  };
  if (with_total) d.total = sum;
  d.min = sorted.front();
  d.mean = sum / count;
  d.p50 = at(0.5);
  d.p95 = at(0.95);
  d.p99 = at(0.99);
  d.max = sorted.back();
  return d;
}

std::vector<std::uint64_t> fault_points(std::uint64_t checkpoints, Faults faults) {
  std::vector<std::uint64_t> points;
  // All mode, or at most eight checkpoints, probes every checkpoint from 1 to n.
  if (faults == Faults::All || checkpoints <= 8) {
    for (std::uint64_t n = 1; n <= checkpoints; ++n) points.push_back(n);
    return points;
  }
  // floor(k * (n - 1) / 7) without forming the product, which could overflow.
  const std::uint64_t q = (checkpoints - 1) / 7;
  const std::uint64_t r = (checkpoints - 1) % 7;
  for (std::uint64_t k = 0; k <= 6; ++k) {
    // For n=20, q=2 and r=5 give 1, 3, 6, 9, 11, 14, 17, then 20 is appended. With n of 9 or more
    // q is at least 1, so the seven points strictly rise and the last one stays below n: sampling
    // always probes eight.
    const std::uint64_t point = 1 + k * q + k * r / 7;
    if (points.empty() || points.back() != point) points.push_back(point);
  }
  if (points.back() != checkpoints) points.push_back(checkpoints);
  return points;
}

// Each occurrence counts, so a completed key re-invoked twice after the resume adds two.
std::uint64_t duplicate_effects(std::span<const std::string> after_keys,
                                const std::set<std::string, std::less<>>& completed_before) {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      after_keys, [&](const std::string& key) { return completed_before.contains(key); }));
}

std::uint64_t missing_effects(std::span<const std::string> baseline_keys,
                              std::span<const std::string> probe_keys) {
  std::map<std::string_view, std::uint64_t> made;
  for (const std::string& key : probe_keys) ++made[key];
  std::map<std::string_view, std::uint64_t> seen;
  std::uint64_t missing = 0;
  for (const std::string& key : baseline_keys) {
    // Compares occurrences: baseline [a,a,b] against probe [a] misses the second a and b, giving
    // 2. Keys refer to strings owned by the spans' callers.
    if (made[key] < ++seen[key]) ++missing;
  }
  return missing;
}

std::string cpu_model(std::string_view cpuinfo) {
  std::size_t start = 0;
  while (start < cpuinfo.size()) {
    std::size_t end = cpuinfo.find('\n', start);
    if (end == std::string_view::npos) end = cpuinfo.size();
    std::string_view line = cpuinfo.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The colon is searched for only after the prefix; a "model name" line without one is skipped.
    const std::size_t colon = line.find(':', kModelName.size());
    if (!line.starts_with(kModelName) || colon == std::string_view::npos) continue;
    const std::string_view rest = line.substr(colon + 1);
    // The value runs to the next colon, if any, and is trimmed; an empty value gives the default.
    const std::string_view model = nrx_base::text::trim(rest.substr(0, rest.find(':')));
    return model.empty() ? std::string(kDefaultCpu) : std::string(model);
  }
  return std::string(kDefaultCpu);
}

}  // namespace norvane_verify::bench
