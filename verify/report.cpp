/*
 * Turns a filled Report into an ordered JSON document and a console summary for the bench or
 * verify command. The JSON side is a set of small builders, one per struct, that insert members
 * into an ordered_json so the output keeps insertion order. to_json stitches these builders
 * together, and report_text pretty-prints the result and turns JSON exceptions into CLI errors.
 * The text side appends labelled rows to a line vector through bench_lines or verify_lines, then
 * render adds the sleep note and joins the lines.
 */
#include "verify/report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace norvane_verify::bench {

namespace {

using nlohmann::ordered_json;

// Printed in place of any statistic that has no value, so a run that measured nothing still prints
// every row.
constexpr std::string_view kNoValue = "—";
// Two-space indent, then the label left-aligned in 26 columns, then the value; "Durable
// boundaries" (18 characters) gets 8 spaces of padding.
constexpr std::string_view kRow = "  {:<26}{}";
// Added after every summary, bench or verify, with or without fault injection.
constexpr std::string_view kSleepNote =
    "Sleeps are fast-forwarded. Healthy runtime does not include sleep delays.";

// Starts from an explicit empty object, so a Distribution with no values writes {} rather than
// null. Present statistics are added in the fixed order total, min, mean, p50, p95, p99, max, and
// absent ones are left out.
ordered_json distribution(const Distribution& d) {
  ordered_json out = ordered_json::object();
  const std::pair<const char*, const std::optional<double>*> members[] = {
      {"total", &d.total}, {"min", &d.min}, {"mean", &d.mean}, {"p50", &d.p50},
      {"p95", &d.p95},     {"p99", &d.p99}, {"max", &d.max},
  };
  for (const auto& [name, value] : members) {
    // Only engaged optionals are written; a zero still counts as present, so a total of 0.0
    // appears as "total": 0.0.
    if (*value) out[name] = **value;
  }
  return out;
}

ordered_json baseline(const Baseline& b) {
  ordered_json out;
  out["durable_boundaries"] = b.durable_boundaries;
  out["healthy_runtime_ms"] = b.healthy_runtime_ms;
  out["checkpoint_ms"] = distribution(b.checkpoint_ms);
  out["continuation_bytes"] = distribution(b.continuation_bytes);
  out["continuation_restore_ms"] = distribution(b.continuation_restore_ms);
  out["provider_invocations"] = b.provider_invocations;
  out["journal_hits"] = b.journal_hits;
  out["events_awaited"] = b.events_awaited;
  // A NaN here is dumped by the JSON library as null rather than as a number.
  out["cpu_ms"] = b.cpu_ms;
  out["sleeps_fast_forwarded"] = b.sleeps_fast_forwarded;
  out["status"] = b.status;
  // The plain result keeps its members sorted by key.
  out["result"] = ordered_json(b.result);
  return out;
}

ordered_json checkpoint(const CheckpointSample& c) {
  ordered_json out;
  out["revision"] = c.revision;
  out["duration_ms"] = c.duration_ms;
  out["bytes"] = c.bytes;
  out["suspended"] = c.suspended;
  return out;
}

ordered_json fault_case(const FaultCase& c) {
  ordered_json out;
  out["boundary"] = c.boundary;
  out["matched"] = c.matched;
  out["mismatch"] = c.mismatch;
  out["duplicate_effects"] = c.duplicate_effects;
  out["missing_effects"] = c.missing_effects;
  out["provider_invocations"] = c.provider_invocations;
  out["resume_provider_invocations"] = c.resume_provider_invocations;
  out["journal_hits"] = c.journal_hits;
  out["recovery_ms"] = c.recovery_ms;
  return out;
}

ordered_json fault_injection(const FaultInjection& f) {
  ordered_json out;
  out["mode"] = f.mode;
  out["fault_points_tested"] = f.fault_points_tested;
  out["fault_points_total"] = f.fault_points_total;
  out["successful_recoveries"] = f.successful_recoveries;
  out["failed_recoveries"] = f.failed_recoveries;
  out["result_mismatches"] = f.result_mismatches;
  out["duplicate_effects"] = f.duplicate_effects;
  out["missing_effects"] = f.missing_effects;
  out["provider_invocations"] = f.provider_invocations;
  out["journal_hits"] = f.journal_hits;
  out["recovery_ms"] = distribution(f.recovery_ms);
  // Set to an empty array before the loop so a run with no cases still writes [] for this member.
  out["cases"] = ordered_json::array();
  for (const FaultCase& c : f.cases) out["cases"].push_back(fault_case(c));
  return out;
}

ordered_json environment(const Environment& e) {
  ordered_json out;
  out["os"] = e.os;
  out["arch"] = e.arch;
  out["runtime"] = e.runtime;
  out["cpu"] = e.cpu;
  return out;
}

std::string row(std::string_view label, std::string_view value) {
  return fmt::format(kRow, label, value);
}

// Uses the summed checkpoint time, treating an absent total as zero. The share of the healthy
// runtime is appended only when that runtime is positive, which keeps the division away from zero.
// For example, 4.0 over 12.5 ms gives "4.0 ms  (32.0%)".
std::string checkpoint_overhead(const Baseline& b) {
  const double total = b.checkpoint_ms.total.value_or(0);
  std::string text = format_ms(total);
  if (b.healthy_runtime_ms > 0) {
    text += fmt::format("  ({:.1f}%)", total * 100 / b.healthy_runtime_ms);
  }
  return text;
}

void bench_lines(const Report& r, std::vector<std::string>& lines) {
  const Baseline& b = r.baseline;
  lines.insert(lines.end(), {
                                fmt::format("Norvane benchmark — {}", r.program),
                                "",
                                "Execution",
                                row("Durable boundaries", format_int(b.durable_boundaries)),
                                row("Healthy runtime", format_ms(b.healthy_runtime_ms)),
                                row("Checkpoint overhead", checkpoint_overhead(b)),
                                "",
                                "Continuation",
                                row("Median size", format_bytes(b.continuation_bytes.p50)),
                                row("p95 size", format_bytes(b.continuation_bytes.p95)),
                                row("Maximum size", format_bytes(b.continuation_bytes.max)),
                                "",
                                "Continuation restore",
                                row("p50", format_ms(b.continuation_restore_ms.p50)),
                                row("p95", format_ms(b.continuation_restore_ms.p95)),
                                row("p99", format_ms(b.continuation_restore_ms.p99)),
                                "",
                                "Effects",
                                row("Effect calls", format_int(b.provider_invocations)),
                                row("Reused effects", format_int(b.journal_hits)),
                                row("Events awaited", format_int(b.events_awaited)),
                                row("CPU time", format_ms(b.cpu_ms)),
                            });
}

// Any failure counter decides first, whatever the mode. Otherwise mode "all" claims every
// checkpoint, and any other mode reports the tested count, so 2 becomes "2 sampled checkpoints".
std::string verdict(const FaultInjection& f) {
  if (!recovered(f)) return "✖ Recovery check failed";
  if (f.mode == "all") return "✔ Recovery verified at every checkpoint";
  return fmt::format("✔ Recovery verified at {} sampled checkpoints",
                     format_int(f.fault_points_tested));
}

void verify_lines(const Report& r, std::vector<std::string>& lines) {
  lines.insert(lines.end(),
               {
                   fmt::format("Norvane verify — {}", r.program),
                   "",
                   "Baseline",
                   row("Durable boundaries", format_int(r.baseline.durable_boundaries)),
                   row("Status", r.baseline.status),
               });
  // Without fault injection the summary stops after the baseline rows: no Recovery section and no
  // verdict.
  if (!r.fault_injection) return;
  const FaultInjection& f = *r.fault_injection;
  lines.insert(lines.end(), {
                                "",
                                "Recovery",
                                row("Fault points tested",
                                    fmt::format("{} / {}", format_int(f.fault_points_tested),
                                                format_int(f.fault_points_total))),
                                row("Successful recoveries", format_int(f.successful_recoveries)),
                                row("Failed recoveries", format_int(f.failed_recoveries)),
                                row("Result mismatches", format_int(f.result_mismatches)),
                                row("Duplicate effects", format_int(f.duplicate_effects)),
                                row("Missing effects", format_int(f.missing_effects)),
                                row("Effect calls", format_int(f.provider_invocations)),
                                row("Reused effects", format_int(f.journal_hits)),
                                row("Median recovery", format_ms(f.recovery_ms.p50)),
                                row("p95 recovery", format_ms(f.recovery_ms.p95)),
                                row("p99 recovery", format_ms(f.recovery_ms.p99)),
                                "",
                                verdict(f),
                            });
}

}  // namespace

// Members are inserted in the order the schema is written. fault_injection goes between
// checkpoints and environment only when present, so a bench report has no such key.
ordered_json to_json(const Report& report) {
  ordered_json out;
  out["schema_version"] = report.schema_version;
  out["program"] = report.program;
  out["engine_version"] = report.engine_version;
  out["host_protocol_version"] = report.host_protocol_version;
  out["artifact_hash"] = report.artifact_hash;
  out["baseline"] = baseline(report.baseline);
  out["checkpoints"] = ordered_json::array();
  for (const CheckpointSample& c : report.checkpoints) out["checkpoints"].push_back(checkpoint(c));
  if (report.fault_injection) out["fault_injection"] = fault_injection(*report.fault_injection);
  out["environment"] = environment(report.environment);
  return out;
}

// dump throws a JSON exception when a string is not valid UTF-8; catching it here returns a plain
// CLI error instead of letting it escape. The text uses two-space indent and has no final line
// feed.
CliResult<std::string> report_text(const Report& report) {
  try {
    return to_json(report).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(norvane_cli::CliError::plain(error.what()));
  }
}

std::string render(const Report& report, bool verify) {
  std::vector<std::string> lines;
  if (verify) {
    verify_lines(report, lines);
  } else {
    bench_lines(report, lines);
  }
  // The blank line separates the note from the last section, and the trailing empty string makes
  // the join end with exactly one line feed.
  lines.insert(lines.end(), {"", std::string(kSleepNote), ""});
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Only the four failure counters decide; successful_recoveries and the tested count are not
// compared.
bool recovered(const FaultInjection& f) {
  return f.failed_recoveries == 0 && f.result_mismatches == 0 && f.duplicate_effects == 0 &&
         f.missing_effects == 0;
}

// Puts a comma before digit i whenever the number of digits from i to the end is a multiple of
// three. For "1234567" (7 digits) commas land before i=1 and i=4, giving "1,234,567"; values below
// 1000 get none.
std::string format_int(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Switches to kilobytes at exactly 1024 and has no larger unit, so 5 MiB prints as "5120.0 KB";
// smaller values are shown as whole bytes.
std::string format_bytes(std::optional<double> bytes) {
  if (!bytes) return std::string(kNoValue);
  if (*bytes >= 1024) return fmt::format("{:.1f} KB", *bytes / 1024);
  return fmt::format("{:.0f} B", *bytes);
}

// Precision drops as the value grows. Below 1 ms there are three decimals (0.5 → "0.500 ms"),
// below 100 one decimal, otherwise whole milliseconds (1234.6 → "1235 ms").
std::string format_ms(std::optional<double> ms) {
  if (!ms) return std::string(kNoValue);
  if (*ms < 1) return fmt::format("{:.3f} ms", *ms);
  if (*ms < 100) return fmt::format("{:.1f} ms", *ms);
  return fmt::format("{:.0f} ms", *ms);
}

}  // namespace norvane_verify::bench
