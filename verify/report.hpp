// The report of one `bench` or `verify` run, its JSON form and its console
// summary.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/error.hpp"

namespace norvane_verify::bench {

using norvane_cli::CliResult;

// Each statistic is written only when it has a value.
struct Distribution {
  std::optional<double> total{};
  std::optional<double> min{};
  std::optional<double> mean{};
  std::optional<double> p50{};
  std::optional<double> p95{};
  std::optional<double> p99{};
  std::optional<double> max{};
};

struct Baseline {
  std::uint64_t durable_boundaries = 0;
  double healthy_runtime_ms = 0;
  Distribution checkpoint_ms{};
  Distribution continuation_bytes{};
  Distribution continuation_restore_ms{};
  std::uint64_t provider_invocations = 0;
  std::uint64_t journal_hits = 0;
  std::uint64_t events_awaited = 0;
  double cpu_ms = 0;
  bool sleeps_fast_forwarded = true;
  std::string status{};
  nlohmann::json result{};
};

struct CheckpointSample {
  std::uint64_t revision = 0;
  double duration_ms = 0;
  std::uint64_t bytes = 0;
  bool suspended = false;
};

struct FaultCase {
  std::uint64_t boundary = 0;
  bool matched = false;
  bool mismatch = false;
  std::uint64_t duplicate_effects = 0;
  std::uint64_t missing_effects = 0;
  std::uint64_t provider_invocations = 0;
  std::uint64_t resume_provider_invocations = 0;
  std::uint64_t journal_hits = 0;
  double recovery_ms = 0;
};

struct FaultInjection {
  std::string mode{};
  std::uint64_t fault_points_tested = 0;
  std::uint64_t fault_points_total = 0;
  std::uint64_t successful_recoveries = 0;
  std::uint64_t failed_recoveries = 0;
  std::uint64_t result_mismatches = 0;
  std::uint64_t duplicate_effects = 0;
  std::uint64_t missing_effects = 0;
  std::uint64_t provider_invocations = 0;
  std::uint64_t journal_hits = 0;
  Distribution recovery_ms{};
  std::vector<FaultCase> cases{};
};

struct Environment {
  std::string os{};
  std::string arch{};
  std::string runtime{};
  std::string cpu{};
};

struct Report {
  std::uint32_t schema_version = 1;
  std::string program{};
  std::string engine_version{};
  std::uint32_t host_protocol_version = 1;
  std::string artifact_hash{};
  Baseline baseline{};
  std::vector<CheckpointSample> checkpoints{};
  std::optional<FaultInjection> fault_injection{};
  Environment environment{};
};

// The report as JSON, members in declaration order.
nlohmann::ordered_json to_json(const Report& report);

// The pretty-printed report, without a final line feed.
CliResult<std::string> report_text(const Report& report);

// The console summary of `bench` (verify false) or `verify`; ends with one
// line feed.
std::string render(const Report& report, bool verify);

// True when no probe failed a check: the verdict of `verify`.
bool recovered(const FaultInjection& faults);

// 1234567 is "1,234,567".
std::string format_int(std::uint64_t count);
// "—" without a value, else bytes below 1024, else kilobytes with one decimal.
std::string format_bytes(std::optional<double> bytes);
// "—" without a value, else three, one or no decimals by size.
std::string format_ms(std::optional<double> ms);

}  // namespace norvane_verify::bench
