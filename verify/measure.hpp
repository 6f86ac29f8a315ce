// The measuring core of `bench` and `verify`: one healthy baseline run turned
// into figures, then, for `verify`, one crash probe per fault point, each
// resumed on its own host and judged against the baseline.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/faults.hpp"
#include "verify/execute.hpp"
#include "verify/report.hpp"

namespace norvane_verify::bench {

namespace message {
inline constexpr std::string_view needs_source = "Effects need an explicit source";
inline constexpr std::string_view needs_source_message =
    "This program has durable effects. Benchmarks do not call them unless you opt in.";
inline constexpr std::string_view baseline_crashed =
    "The baseline run stopped at a crash hook. Bench and verify do not arm one.";
inline constexpr std::string_view nothing_to_recover =
    "This program has no checkpoint to recover from.";
}  // namespace message

// Measures the request's program; crashes and resumes it when the request
// asks for faults.
CliResult<Report> run(BenchRequest request);

// One sample per checkpoint event, in trace order.
std::vector<CheckpointSample> checkpoint_samples(std::span<const HostTraceEvent> trace);

// The keys of the effects answered by a source (not by the journal), in
// trace order.
std::vector<std::string> provider_keys(std::span<const HostTraceEvent> trace);

// Statistics of `values`; `with_total` adds their sum (zero for none).
Distribution distribution(std::span<const double> values, bool with_total);

// The checkpoint ordinals that `verify` crashes after, out of `checkpoints`.
std::vector<std::uint64_t> fault_points(std::uint64_t checkpoints, norvane_cli::cli::Faults faults);

// Calls made again during a resume of effects that had completed before the crash.
std::uint64_t duplicate_effects(std::span<const std::string> after_keys,
                                const std::set<std::string, std::less<>>& completed_before);

// Calls of the baseline that a probe never made, counted per key.
std::uint64_t missing_effects(std::span<const std::string> baseline_keys,
                              std::span<const std::string> probe_keys);

// The processor's model name from the text of /proc/cpuinfo; "x86_64" when
// it names none.
std::string cpu_model(std::string_view cpuinfo);

}  // namespace norvane_verify::bench
