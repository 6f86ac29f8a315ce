// The measuring core on fixture programs: the figures of a healthy run, and
// crash probes resumed and judged against it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "verify/measure.hpp"
#include "verify/test_support.hpp"

namespace norvane_verify::bench {
namespace {

using norvane_cli::cli::Faults;
using test::request;
using ::testing::ElementsAreArray;

// The kitchen sink with its input and both events queued.
BenchRequest kitchen_sink(EffectSource effects, std::optional<Faults> faults) {
  // Input {"amount": 3} and two queued events. has_effects marks durable effects, which need a
  // source (see EffectsNeedASource); nullopt faults means no probes.
  auto r = request("kitchen_sink", std::move(effects), {{"amount", 3}});
  r.events = {{"approve", "yes"}, {"ship", "now"}};
  r.has_effects = true;
  r.faults = faults;
  return r;
}

// Boundaries in case order, compared whole against fault_points, so both the order and the count
// must agree.
std::vector<std::uint64_t> boundaries(const FaultInjection& f) {
  std::vector<std::uint64_t> out;
  for (const FaultCase& c : f.cases) out.push_back(c.boundary);
  return out;
}

// Every tested point must count as a success with all failure counters zero, and each case must be
// matched. effects is the healthy run's provider-call count.
void expect_all_recovered(const FaultInjection& f, std::uint64_t effects) {
  EXPECT_EQ(f.successful_recoveries, f.fault_points_tested);
  EXPECT_EQ(f.failed_recoveries + f.result_mismatches + f.duplicate_effects + f.missing_effects,
            0u);
  for (const FaultCase& c : f.cases) {
    EXPECT_TRUE(c.matched) << c.boundary;
    // Every effect of the healthy run is made once, before or after the crash.
    EXPECT_EQ(c.provider_invocations, effects) << c.boundary;
  }
}

TEST(Run, HealthyRunFigures) {
  auto report = run(kitchen_sink({test::kitchen_fixtures()}, std::nullopt));
  ASSERT_TRUE(report) << test::shown(report.error());
  const Baseline& b = report->baseline;
  EXPECT_EQ(b.status, "completed");
  EXPECT_EQ(b.result.dump(),
            R"({"all":["r-a",null,"now"],"approve":"yes","caught":"failed","charge":"r-charge",)"
            R"("race":"r-b","steps":["r-step0","r-step1","r-step2"]})");
  // Fixture answers count as effect calls; the caught failure is one of them.
  EXPECT_EQ(b.provider_invocations, 7u);
  EXPECT_EQ(b.journal_hits, 0u);
  EXPECT_EQ(b.events_awaited, 4u);
  // One checkpoint sample per durable boundary.
  EXPECT_EQ(b.durable_boundaries, report->checkpoints.size());
  std::vector<std::uint64_t> revisions;
  double total = 0;
  for (const CheckpointSample& c : report->checkpoints) {
    revisions.push_back(c.revision);
    total += c.duration_ms;
    EXPECT_GT(c.bytes, 0u);
  }
  // Revisions must run 1, 2, …, N with no gaps or repeats.
  std::vector<std::uint64_t> expected(b.durable_boundaries);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(revisions, expected);
  // value_or(-1) makes an absent total fail instead of comparing as zero.
  EXPECT_DOUBLE_EQ(b.checkpoint_ms.total.value_or(-1), total);
  EXPECT_TRUE(b.continuation_restore_ms.p50);
  EXPECT_FALSE(report->fault_injection);
  EXPECT_EQ(report->program, "kitchen_sink");
  EXPECT_EQ(report->artifact_hash, "hash-kitchen_sink");
}

TEST(Run, VerifyAllRecoversAtEveryCheckpoint) {
  auto report = run(kitchen_sink({test::kitchen_fixtures()}, Faults::All));
  ASSERT_TRUE(report) << test::shown(report.error());
  const FaultInjection& f = *report->fault_injection;
  EXPECT_EQ(f.mode, "all");
  EXPECT_EQ(f.fault_points_total, report->baseline.durable_boundaries);
  // The probed boundaries must be exactly the points fault_points chooses for this total under
  // All.
  EXPECT_THAT(boundaries(f), ElementsAreArray(fault_points(f.fault_points_total, Faults::All)));
  expect_all_recovered(f, 7);
  EXPECT_TRUE(recovered(f));
}

// A provider is called by the healthy run only; the probes replay its answers.
TEST(Run, ProbesReplayWhatTheBaselineRecorded) {
  std::vector<std::string> calls;
  // Records each key it is asked for and answers from the kitchen fixtures; find is dereferenced
  // without a check, so every key must be a fixture.
  EffectProvider provider = [&calls](std::string_view key, const Value&, const EffectCaller&) {
    calls.emplace_back(key);
    const Fixtures fixtures = test::kitchen_fixtures();
    return std::expected<Value, HostError>(fixtures.find(key)->second);
  };
  auto report = run(kitchen_sink({std::move(provider)}, Faults::Sample));
  ASSERT_TRUE(report) << test::shown(report.error());
  // Seven calls, the healthy run's count, so the probes added none.
  EXPECT_EQ(calls.size(), 7u);
  const FaultInjection& f = *report->fault_injection;
  EXPECT_EQ(f.mode, "sample");
  EXPECT_EQ(f.fault_points_tested, 8u);
  EXPECT_THAT(boundaries(f), ElementsAreArray(fault_points(f.fault_points_total, Faults::Sample)));
  expect_all_recovered(f, 7);
}

TEST(Run, NaNResultMatchesItself) {
  auto r = request("nan_result", {test::kitchen_fixtures()});
  r.faults = Faults::All;
  auto report = run(std::move(r));
  ASSERT_TRUE(report) << test::shown(report.error());
  EXPECT_TRUE(report->baseline.result.is_null());
  // The one effect must still be made once per probe.
  expect_all_recovered(*report->fault_injection, 1);
}

// An engine error ends the command with the engine's text, in the healthy
// run or at the start; the program's own uncaught throw is a failed run that
// recovers.
TEST(Run, AnEngineErrorEndsTheRun) {
  const struct {
    const char* fixture;
    const char* error;
  } cases[] = {
      {"budget", "instruction budget exhausted"},
      {"engine_error", "SetProp requires an object"},
      {"py_param", "run() missing 1 required positional argument(s)"},
      {"cyclic_result", "cyclic collection cannot cross a host boundary"},
  };
  for (const auto& c : cases) {
    // Labels failures with the fixture name, since all cases share one loop.
    SCOPED_TRACE(c.fixture);
    auto r = request(c.fixture, {Fixtures{{"first", Value::string("r-first")}}});
    r.has_effects = true;
    r.faults = Faults::All;
    auto report = run(std::move(r));
    ASSERT_FALSE(report);
    // The engine's text must follow the fixed prefix unchanged.
    EXPECT_EQ(test::shown(report.error()), std::string("Command failed | Reason: ") + c.error);
  }

  // Per the note above the test, this effect's failure is the program's own uncaught throw: the
  // baseline finishes as "failed" instead of erroring, and every probe must reproduce that.
  auto thrown = request("effect", {Fixtures{{"charge", Value::string("__fail__")}}},
                        nlohmann::json::parse("[null]"));
  thrown.has_effects = true;
  thrown.faults = Faults::All;
  auto report = run(std::move(thrown));
  ASSERT_TRUE(report) << test::shown(report.error());
  EXPECT_EQ(report->baseline.status, "failed");
  expect_all_recovered(*report->fault_injection, 1);
}

TEST(Run, EffectsNeedASource) {
  // An empty effect source while has_effects is set.
  auto r = kitchen_sink({}, std::nullopt);
  auto report = run(std::move(r));
  ASSERT_FALSE(report);
  EXPECT_EQ(test::shown(report.error()),
            "Effects need an explicit source | Fixtures: --effects fixtures.json | "
            "Record once: --effects live | This program has durable effects. Benchmarks do not "
            "call them unless you opt in.");
}

TEST(Run, ErrorsOfTheBaselineEndTheRun) {
  // A source exists but holds no fixtures, so the first effect the baseline needs ends the run.
  auto r = kitchen_sink({Fixtures{}}, std::nullopt);
  auto report = run(std::move(r));
  ASSERT_FALSE(report);
  EXPECT_EQ(test::shown(report.error()), "Command failed | Reason: no effect for `charge`");
}

}  // namespace
}  // namespace norvane_verify::bench
