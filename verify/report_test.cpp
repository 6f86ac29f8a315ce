// The report's JSON form and the console summaries, byte for byte.
#include "verify/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane_verify::bench {
namespace {

// Each entry pairs a formatter call with its exact expected text. The values sit on both sides of
// every threshold: 999/1000 for commas, 1023/1024 for kilobytes, and just under 1 and 100 for the
// millisecond precision steps, plus the largest uint64.
TEST(Report, Formatters) {
  // An empty optional, used for the dash cases.
  const std::optional<double> none;
  const struct {
    std::string actual;
    std::string_view expected;
  } cases[] = {
      {format_int(0), "0"},
      {format_int(999), "999"},
      {format_int(1000), "1,000"},
      {format_int(1234567), "1,234,567"},
      {format_int(1000000), "1,000,000"},
      {format_int(18446744073709551615u), "18,446,744,073,709,551,615"},
      {format_bytes(none), "—"},
      {format_bytes(0), "0 B"},
      {format_bytes(1023), "1023 B"},
      {format_bytes(1024), "1.0 KB"},
      {format_bytes(1536), "1.5 KB"},
      {format_bytes(5 * 1024 * 1024), "5120.0 KB"},
      {format_ms(none), "—"},
      {format_ms(0), "0.000 ms"},
      {format_ms(0.5), "0.500 ms"},
      {format_ms(1), "1.0 ms"},
      {format_ms(99.94), "99.9 ms"},
      {format_ms(100), "100 ms"},
      {format_ms(1234.6), "1235 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Fills the members in declaration order (total, min, mean, p50, p95, p99, max) as 8, 1, 2, 2, 3,
// 4 and 4 times base, leaving total empty unless asked. Base 0.5 yields total 4.0, mean 1.0 and
// p99 2.0, the numbers expected in kBaselineJson and the bench summary.
Distribution spread(double base, bool with_total) {
  return Distribution{with_total ? std::optional(base * 8) : std::nullopt,
                      base,
                      base * 2,
                      base * 2,
                      base * 3,
                      base * 4,
                      base * 4};
}

// fault_injection is left empty here, so the JSON and the bench summary can be checked without
// recovery data; tests attach sample_faults when they need it.
Report sample_report() {
  Report r;
  r.program = "checkout";
  r.engine_version = "26.10.3";
  r.artifact_hash = "sha256:abc";
  // Designated initializers must follow Baseline's declaration order. The result's keys are given
  // as "b" then "a" while the expected JSON lists "a" first, which checks the sorted result. Its
  // "é\n" value checks that non-ASCII text is kept and the newline is escaped.
  r.baseline = Baseline{
      .durable_boundaries = 2,
      .healthy_runtime_ms = 12.5,
      .checkpoint_ms = spread(0.5, true),
      .continuation_bytes = spread(1024, false),
      .continuation_restore_ms = spread(0.25, false),
      .provider_invocations = 1234,
      .journal_hits = 1,
      .events_awaited = 1,
      .cpu_ms = 150,
      .sleeps_fast_forwarded = true,
      .status = "completed",
      .result = {{"b", {1.5, nullptr}}, {"a", "é\n"}},
  };
  // Aggregate order is revision, duration_ms, bytes, suspended; the 3.0 duration checks that a
  // whole double still prints with ".0".
  r.checkpoints = {{1, 0.75, 700, false}, {2, 3.0, 1234, true}};
  r.environment = {"linux", "x86_64", "in-process sqlite host", "Test CPU"};
  return r;
}

// The four failure counters stay zero, so recovered() holds and the verdict is a success.
// spread(2) gives p50 4.0, p95 6.0 and p99 8.0.
FaultInjection sample_faults() {
  FaultInjection f{.mode = "sample",
                   .fault_points_tested = 2,
                   .fault_points_total = 2,
                   .successful_recoveries = 2,
                   .provider_invocations = 4,
                   .journal_hits = 1,
                   .recovery_ms = spread(2, false)};
  // The second case leaves resume_provider_invocations and journal_hits at zero, and the JSON must
  // still print them.
  f.cases = {{.boundary = 1,
              .matched = true,
              .provider_invocations = 2,
              .resume_provider_invocations = 1,
              .journal_hits = 1,
              .recovery_ms = 2},
             {.boundary = 2, .matched = true, .provider_invocations = 2, .recovery_ms = 8}};
  return f;
}

// Everything up to the optional member, ending in "],\n" after checkpoints, so either kFaultsJson
// or kEnvironmentJson can be appended to form the full text.
constexpr std::string_view kBaselineJson = R"({
  "schema_version": 1,
  "program": "checkout",
  "engine_version": "26.10.3",
  "host_protocol_version": 1,
  "artifact_hash": "sha256:abc",
  "baseline": {
    "durable_boundaries": 2,
    "healthy_runtime_ms": 12.5,
    "checkpoint_ms": {
      "total": 4.0,
      "min": 0.5,
      "mean": 1.0,
      "p50": 1.0,
      "p95": 1.5,
      "p99": 2.0,
      "max": 2.0
    },
    "continuation_bytes": {
      "min": 1024.0,
      "mean": 2048.0,
      "p50": 2048.0,
      "p95": 3072.0,
      "p99": 4096.0,
      "max": 4096.0
    },
    "continuation_restore_ms": {
      "min": 0.25,
      "mean": 0.5,
      "p50": 0.5,
      "p95": 0.75,
      "p99": 1.0,
      "max": 1.0
    },
    "provider_invocations": 1234,
    "journal_hits": 1,
    "events_awaited": 1,
    "cpu_ms": 150.0,
    "sleeps_fast_forwarded": true,
    "status": "completed",
    "result": {
      "a": "é\n",
      "b": [
        1.5,
        null
      ]
    }
  },
  "checkpoints": [
    {
      "revision": 1,
      "duration_ms": 0.75,
      "bytes": 700,
      "suspended": false
    },
    {
      "revision": 2,
      "duration_ms": 3.0,
      "bytes": 1234,
      "suspended": true
    }
  ],
)";

// Ends at the closing brace with no line feed, since report_text adds none.
constexpr std::string_view kEnvironmentJson = R"(  "environment": {
    "os": "linux",
    "arch": "x86_64",
    "runtime": "in-process sqlite host",
    "cpu": "Test CPU"
  }
})";

// Sits between the baseline prefix and the environment, where to_json inserts fault_injection.
constexpr std::string_view kFaultsJson = R"(  "fault_injection": {
    "mode": "sample",
    "fault_points_tested": 2,
    "fault_points_total": 2,
    "successful_recoveries": 2,
    "failed_recoveries": 0,
    "result_mismatches": 0,
    "duplicate_effects": 0,
    "missing_effects": 0,
    "provider_invocations": 4,
    "journal_hits": 1,
    "recovery_ms": {
      "min": 2.0,
      "mean": 4.0,
      "p50": 4.0,
      "p95": 6.0,
      "p99": 8.0,
      "max": 8.0
    },
    "cases": [
      {
        "boundary": 1,
        "matched": true,
        "mismatch": false,
        "duplicate_effects": 0,
        "missing_effects": 0,
        "provider_invocations": 2,
        "resume_provider_invocations": 1,
        "journal_hits": 1,
        "recovery_ms": 2.0
      },
      {
        "boundary": 2,
        "matched": true,
        "mismatch": false,
        "duplicate_effects": 0,
        "missing_effects": 0,
        "provider_invocations": 2,
        "resume_provider_invocations": 0,
        "journal_hits": 0,
        "recovery_ms": 8.0
      }
    ]
  },
)";

// The same report is dumped bare and then with faults attached, so the only difference in expected
// text is the fault_injection block.
TEST(Report, JsonWithoutAndWithFaultInjection) {
  Report report = sample_report();
  EXPECT_EQ(report_text(report).value(),
            std::string(kBaselineJson) + std::string(kEnvironmentJson));
  report.fault_injection = sample_faults();
  EXPECT_EQ(report_text(report).value(),
            std::string(kBaselineJson) + std::string(kFaultsJson) + std::string(kEnvironmentJson));
}

TEST(Report, EmptyRunAndUnwritableValues) {
  Report report = sample_report();
  // A zero total with nothing else must print just that member, and the cleared continuation_bytes
  // must print {}.
  report.baseline.checkpoint_ms = Distribution{.total = 0.0};
  report.baseline.continuation_bytes = {};
  report.checkpoints = {};
  // NaN has no JSON number form; the dump must show null here instead of failing.
  report.baseline.cpu_ms = std::numeric_limits<double>::quiet_NaN();
  report.baseline.result = nullptr;
  const std::string text = report_text(report).value();
  EXPECT_NE(text.find("\"checkpoint_ms\": {\n      \"total\": 0.0\n    },\n"
                      "    \"continuation_bytes\": {},\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"cpu_ms\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"result\": null\n  },\n  \"checkpoints\": [],\n"), std::string::npos);

  // A lone 0xFF byte is not valid UTF-8, so dump throws; report_text must return an error whose
  // detail names the cause.
  report.program = "bad \xff";
  const auto failed = report_text(report);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().title(), "Command failed");
  EXPECT_NE(failed.error().details().at(0).value.find("invalid UTF-8"), std::string::npos);
}

// 4.0 of 12.5 ms gives 32.0%, and a p50 of 2048 bytes gives "2.0 KB". The restore p99 of 1.0 ms is
// not below 1, so it gets one decimal while p50 0.5 gets three. 1234 calls become "1,234".
TEST(Report, BenchSummary) {
  EXPECT_EQ(render(sample_report(), false),
            "Norvane benchmark — checkout\n"
            "\n"
            "Execution\n"
            "  Durable boundaries        2\n"
            "  Healthy runtime           12.5 ms\n"
            "  Checkpoint overhead       4.0 ms  (32.0%)\n"
            "\n"
            "Continuation\n"
            "  Median size               2.0 KB\n"
            "  p95 size                  3.0 KB\n"
            "  Maximum size              4.0 KB\n"
            "\n"
            "Continuation restore\n"
            "  p50                       0.500 ms\n"
            "  p95                       0.750 ms\n"
            "  p99                       1.0 ms\n"
            "\n"
            "Effects\n"
            "  Effect calls              1,234\n"
            "  Reused effects            1\n"
            "  Events awaited            1\n"
            "  CPU time                  150 ms\n"
            "\n"
            "Sleeps are fast-forwarded. Healthy runtime does not include sleep delays.\n");

  // Zero runtime drops the percentage, so the overhead row is a bare "0.000 ms" followed directly
  // by the blank line. The cleared distributions print the dash.
  Report empty = sample_report();
  empty.baseline.healthy_runtime_ms = 0;
  empty.baseline.checkpoint_ms = Distribution{.total = 0.0};
  empty.baseline.continuation_bytes = {};
  empty.baseline.continuation_restore_ms = {};
  const std::string text = render(empty, false);
  EXPECT_NE(text.find("  Checkpoint overhead       0.000 ms\n\n"), std::string::npos);
  EXPECT_NE(text.find("  Median size               —\n"), std::string::npos);
  EXPECT_NE(text.find("  p99                       —\n"), std::string::npos);
}

// Sample mode with two tested points ends in the sampled-checkpoints verdict.
TEST(Report, VerifySummary) {
  Report report = sample_report();
  report.fault_injection = sample_faults();
  EXPECT_EQ(render(report, true),
            "Norvane verify — checkout\n"
            "\n"
            "Baseline\n"
            "  Durable boundaries        2\n"
            "  Status                    completed\n"
            "\n"
            "Recovery\n"
            "  Fault points tested       2 / 2\n"
            "  Successful recoveries     2\n"
            "  Failed recoveries         0\n"
            "  Result mismatches         0\n"
            "  Duplicate effects         0\n"
            "  Missing effects           0\n"
            "  Effect calls              4\n"
            "  Reused effects            1\n"
            "  Median recovery           4.0 ms\n"
            "  p95 recovery              6.0 ms\n"
            "  p99 recovery              8.0 ms\n"
            "\n"
            "✔ Recovery verified at 2 sampled checkpoints\n"
            "\n"
            "Sleeps are fast-forwarded. Healthy runtime does not include sleep delays.\n");

  // Each row gives a mode and a counter to set to 1 through a pointer to member; nullptr leaves
  // every counter at zero. Any single counter must fail the check, in sample mode as well as all.
  const struct {
    std::string mode;
    std::uint64_t FaultInjection::*count;
    std::string_view verdict;
  } verdicts[] = {
      {"all", nullptr, "✔ Recovery verified at every checkpoint\n"},
      {"sample", &FaultInjection::failed_recoveries, "✖ Recovery check failed\n"},
      {"all", &FaultInjection::result_mismatches, "✖ Recovery check failed\n"},
      {"all", &FaultInjection::duplicate_effects, "✖ Recovery check failed\n"},
      {"all", &FaultInjection::missing_effects, "✖ Recovery check failed\n"},
  };
  for (const auto& v : verdicts) {
    // A fresh FaultInjection each pass, so a counter set by an earlier row does not carry over.
    report.fault_injection = sample_faults();
    report.fault_injection->mode = v.mode;
    if (v.count != nullptr) (*report.fault_injection).*v.count = 1;
    // The verdict must sit between two blank lines: the one after the last recovery row and the
    // one before the sleep note.
    EXPECT_NE(render(report, true).find("\n\n" + std::string(v.verdict) + "\n"), std::string::npos)
        << v.verdict;
  }

  // Without fault injection the verify summary is only the baseline rows and the note.
  report.fault_injection.reset();
  EXPECT_EQ(render(report, true),
            "Norvane verify — checkout\n"
            "\n"
            "Baseline\n"
            "  Durable boundaries        2\n"
            "  Status                    completed\n"
            "\n"
            "Sleeps are fast-forwarded. Healthy runtime does not include sleep delays.\n");
}

}  // namespace
}  // namespace norvane_verify::bench
