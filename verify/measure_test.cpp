// The rules of the measurement: fault points, statistics, trace figures and
// the counts that judge a recovery.
#include "verify/measure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvane_verify::bench {
namespace {

using norvane_cli::cli::Faults;
using nrx_host_sqlite::trace::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The cases expect every checkpoint when there are eight or fewer, or when faults are All.
// Otherwise they expect eight points: the first, the last and six evenly spaced between. For 100
// checkpoints the step is 14 (1, 15, … 85), then the last point jumps to 100. Zero checkpoints
// give no point, and the largest count reaches its end without wrapping.
TEST(Measure, FaultPoints) {
  const struct {
    std::uint64_t checkpoints;
    Faults faults;
    std::vector<std::uint64_t> points;
  } cases[] = {
      {0, Faults::Sample, {}},
      {0, Faults::All, {}},
      {1, Faults::Sample, {1}},
      {8, Faults::Sample, {1, 2, 3, 4, 5, 6, 7, 8}},
      {9, Faults::Sample, {1, 2, 3, 4, 5, 6, 7, 9}},
      {9, Faults::All, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {16, Faults::Sample, {1, 3, 5, 7, 9, 11, 13, 16}},
      {100, Faults::Sample, {1, 15, 29, 43, 57, 71, 85, 100}},
      {~std::uint64_t{0},
       Faults::Sample,
       {1, 2635249153387078803u, 5270498306774157605u, 7905747460161236407u, 10540996613548315209u,
        13176245766935394011u, 15811494920322472813u, ~std::uint64_t{0}}},
  };
  // The streamed count and fault mode name the failing row, since the table carries no label.
  for (const auto& c : cases) {
    EXPECT_THAT(fault_points(c.checkpoints, c.faults), ElementsAreArray(c.points))
        << c.checkpoints << " " << to_string(c.faults);
  }
}

// With no values every statistic is empty; with_total alone gives a total of zero. Input order
// does not matter: {3, 1, 2} gives p50 2 and max 3.
TEST(Measure, Distribution) {
  using D = std::optional<double>;
  const struct {
    std::vector<double> values;
    bool with_total;
    // total, min, mean, p50, p95, p99, max
    std::array<D, 7> expected;
  } cases[] = {
      {{}, false, {}},
      {{}, true, {0.0}},
      {{4}, true, {4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0}},
      {{3, 1, 2}, false, {D(), 1.0, 2.0, 2.0, 3.0, 3.0, 3.0}},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, true, {55.0, 1.0, 5.5, 5.0, 10.0, 10.0, 10.0}},
  };
  for (const auto& c : cases) {
    const Distribution d = distribution(c.values, c.with_total);
    EXPECT_THAT((std::array<D, 7>{d.total, d.min, d.mean, d.p50, d.p95, d.p99, d.max}),
                ElementsAreArray(c.expected))
        << ::testing::PrintToString(c.values);
  }
}

// Of the values 1 to n the percentile is the rank itself.
TEST(Measure, PercentileRanks) {
  const struct {
    int count;
    std::array<double, 3> p50_p95_p99;
  } cases[] = {
      {1, {1, 1, 1}}, {2, {1, 2, 2}},    {3, {2, 3, 3}},     {4, {2, 4, 4}},
      {5, {3, 5, 5}}, {6, {3, 6, 6}},    {7, {4, 7, 7}},     {8, {4, 8, 8}},
      {9, {5, 9, 9}}, {10, {5, 10, 10}}, {20, {10, 19, 20}},
  };
  for (const auto& c : cases) {
    std::vector<double> values;
    // Values are pushed in descending order, so the percentiles cannot depend on input order. The
    // expected ranks fit ceil(p·n): for 20 values, p95 is ceil(19) = 19 and p99 is ceil(19.8) =
    // 20.
    for (int i = c.count; i >= 1; --i) values.push_back(i);
    const Distribution d = distribution(values, false);
    EXPECT_THAT((std::array<double, 3>{*d.p50, *d.p95, *d.p99}), ElementsAreArray(c.p50_p95_p99))
        << c.count;
  }
}

// Only the kind is set; every other field keeps its default, which the keyless effect and the bare
// checkpoint below rely on.
HostTraceEvent event(Kind kind) {
  HostTraceEvent e;
  e.kind = kind;
  return e;
}

// journal_hit marks an effect answered by the journal, which provider_keys leaves out.
HostTraceEvent effect(std::string key, bool journal_hit = false) {
  HostTraceEvent e = event(Kind::Effect);
  e.effect_key = std::move(key);
  e.journal_hit = journal_hit;
  return e;
}

// Elapsed is fixed at 1500 microseconds, so each sample's duration reads 1.5 ms.
HostTraceEvent checkpoint(std::uint64_t revision, std::uint64_t bytes, bool suspended) {
  HostTraceEvent e = event(Kind::Checkpoint);
  e.revision = revision;
  e.bytes = bytes;
  e.elapsed = std::chrono::microseconds(1500);
  e.suspended = suspended;
  return e;
}

TEST(Measure, TraceFigures) {
  const std::vector<HostTraceEvent> trace = {
      effect("a"),         checkpoint(1, 300, false), effect("b", true),       event(Kind::Restore),
      event(Kind::Effect),  // without a key
      effect("c"),         checkpoint(2, 2048, true), event(Kind::Checkpoint),
  };
  // "b" is a journal hit and the fifth event has no key, so only "a" and "c" remain.
  EXPECT_THAT(provider_keys(trace), ElementsAre("a", "c"));
  const auto samples = checkpoint_samples(trace);
  // Restore and effect events yield no sample, but the bare checkpoint does, with revision and
  // bytes of zero.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].revision, 1u);
  EXPECT_EQ(samples[0].bytes, 300u);
  EXPECT_DOUBLE_EQ(samples[0].duration_ms, 1.5);
  EXPECT_TRUE(samples[1].suspended);
  EXPECT_EQ(samples[2].revision, 0u);
  EXPECT_EQ(samples[2].bytes, 0u);
}

// Keys of a probe's trace, split at the crash, against the healthy run's.
TEST(Measure, DuplicateAndMissingEffects) {
  const struct {
    std::vector<std::string> baseline;
    std::vector<std::string> before;
    std::vector<std::string> completed_before;
    std::vector<std::string> after;
    std::uint64_t duplicates;
    std::uint64_t missing;
  } cases[] = {
      // A clean recovery: what ran before the crash is not run again.
      {{"a", "b", "c"}, {"a"}, {"a"}, {"b", "c"}, 0, 0},
      // An effect completed before the crash and run again.
      {{"a", "b"}, {"a"}, {"a"}, {"a", "b"}, 1, 0},
      // Started but never completed before the crash: running it again is no duplicate.
      {{"a", "b"}, {"a"}, {}, {"a", "b"}, 0, 0},
      // The healthy run called "a" twice, the probe once.
      {{"a", "b", "a"}, {"a"}, {"a"}, {"b"}, 0, 1},
      // Nothing ran after the crash.
      {{"a", "b", "c"}, {"a"}, {"a"}, {}, 0, 2},
      // Every repeat counts.
      {{"a"}, {"a"}, {"a"}, {"a", "a"}, 2, 0},
  };
  for (const auto& c : cases) {
    std::vector<HostTraceEvent> trace;
    for (const auto& key : c.before) trace.push_back(effect(key));
    trace.push_back(checkpoint(1, 10, false));
    // The crash index points just past the checkpoint, so the subspan starts at the Restore and
    // holds only what the resume did.
    const std::size_t crash = trace.size();
    trace.push_back(event(Kind::Restore));
    for (const auto& key : c.after) {
      // A journal hit before each key shows that replies from the journal never count as duplicate
      // or missing.
      trace.push_back(effect("journal", true));
      trace.push_back(effect(key));
    }
    const auto after = provider_keys(std::span(trace).subspan(crash));
    const auto all = provider_keys(trace);
    const std::set<std::string, std::less<>> completed(c.completed_before.begin(),
                                                       c.completed_before.end());
    EXPECT_EQ(duplicate_effects(after, completed), c.duplicates)
        << ::testing::PrintToString(c.after);
    // Missing effects compare the baseline with the whole probe trace, before and after the crash,
    // counted per key. Baseline a, b, a against probe a, b leaves one.
    EXPECT_EQ(missing_effects(c.baseline, all), c.missing) << ::testing::PrintToString(c.after);
  }
}

// The cases expect the first "model name" line with a colon to decide. Its value is trimmed, stops
// at a further " : " and loses a trailing \r. A blank value falls back to x86_64 rather than
// reading a later line.
TEST(Measure, CpuModel) {
  const struct {
    const char* cpuinfo;
    const char* model;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: AMD EPYC 7B13\nflags\t: fpu\n", "AMD EPYC 7B13"},
      {"model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\r\nmodel name\t: other\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"model name : A : B\n", "A"},
      {"model name\t:   \nmodel name : later\n", "x86_64"},
      {"model name without colon\nmodel name: found", "found"},
      {"processor\t: 0\nvendor_id\t: GenuineIntel\n", "x86_64"},
      {"", "x86_64"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_model(c.cpuinfo), c.model) << c.cpuinfo;
}

}  // namespace
}  // namespace norvane_verify::bench
