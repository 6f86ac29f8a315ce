/*
 * Checks how a Crash hook decides whether a pass through a named point fires. A target is a bare
 * point, a point with a pass number, or a point with a qualifier. Each case feeds passes to hit
 * and records one character per pass. A separate test shows that passes are counted per point
 * whether or not a target is set.
 */
#include "engine/host-sqlite/crash.hpp"

#include <gtest/gtest.h>

namespace nrx_host_sqlite {
namespace {

namespace point = crash_point;

// One call to hit: the point passed through and the qualifier it carries, if any.
struct Pass {
  std::string_view point;
  std::optional<std::string_view> qualifier;
};

struct TargetCase {
  std::string name;
  std::optional<std::string> target;
  std::vector<Pass> passes;
  std::string fired;  // one character per pass: 'x' fired, '.' passed
};

TEST(CrashTest, TargetForms) {
  const Pass checkpoint{point::after_persist_checkpoint, std::nullopt};
  const Pass charge{point::after_persist_effect, "charge"};
  const Pass refund{point::after_persist_effect, "refund"};
  const Pass cancel{point::before_cancel, std::nullopt};
  // Pass numbers count all passes of a point whatever their qualifier. In the case "qualified
  // point counts every pass", the refund pass is the second after_persist_effect pass, so it
  // fires.
  const std::vector<TargetCase> cases = {
      {"no target", std::nullopt, {checkpoint, charge, cancel}, "..."},
      {"bare point fires on every pass",
       "after_persist_checkpoint",
       {checkpoint, cancel, checkpoint},
       "x.x"},
      {"pass number", "after_persist_checkpoint:2", {checkpoint, checkpoint, checkpoint}, ".x."},
      {"pass number counts its own point only",
       "before_cancel:1",
       {checkpoint, checkpoint, cancel, cancel},
       "..x."},
      {"pass number 0 never fires", "after_persist_checkpoint:0", {checkpoint, checkpoint}, ".."},
      {"padded pass number is not the same text", "after_persist_checkpoint:01", {checkpoint}, "."},
      {"qualifier fires on every pass carrying it",
       "after_persist_effect:charge",
       {charge, refund, charge},
       "x.x"},
      {"qualified point counts every pass", "after_persist_effect:2", {charge, refund}, ".x"},
      {"bare qualified point fires for any qualifier",
       "after_persist_effect",
       {charge, refund},
       "xx"},
      {"qualifier of another point", "after_persist_checkpoint:charge", {charge, checkpoint}, ".."},
      {"unknown point", "after_everything", {checkpoint, charge, cancel}, "..."},
  };
  // A fresh Crash per case starts every pass count at zero.
  for (const auto& c : cases) {
    Crash crash;
    crash.target = c.target;
    std::string fired;
    for (const auto& pass : c.passes) {
      const auto hit = crash.hit(pass.point, pass.qualifier);
      // A firing pass returns its own point's name. value_or lets a miss compare equal too, so
      // only a wrongly named hit fails.
      EXPECT_EQ(hit.value_or(std::string(pass.point)), pass.point) << c.name;
      fired += hit ? 'x' : '.';
    }
    EXPECT_EQ(fired, c.fired) << c.name;
    EXPECT_EQ(crash.target, c.target) << c.name << ": the hook never changes its target";
  }
}

TEST(CrashTest, CountsEveryPassArmedOrNot) {
  Crash crash;
  crash.hit(point::after_persist_checkpoint);
  crash.hit(point::after_persist_effect, "charge");
  crash.target = "after_persist_checkpoint:3";
  // The target was set after one checkpoint pass, so this second pass does not fire and the next,
  // the third, does.
  crash.hit(point::after_persist_checkpoint);
  // The count carries on across arming and clearing, as across resumes on one host.
  EXPECT_EQ(crash.hit(point::after_persist_checkpoint), "after_persist_checkpoint");
  crash.target.reset();
  crash.hit(point::after_persist_checkpoint);
  // The one pass before arming and the one after clearing are both counted, giving four checkpoint
  // passes.
  EXPECT_EQ(crash.hits, (std::map<std::string, std::uint32_t, std::less<>>{
                            {"after_persist_checkpoint", 4}, {"after_persist_effect", 1}}));
}

}  // namespace
}  // namespace nrx_host_sqlite
