#include "compilers/backend/yields.hpp"

#include <algorithm>

#include "compilers/backend/budget.hpp"
#include "compilers/backend/inline.hpp"
#include "compilers/backend/limits.hpp"

namespace nrx_backend::yields {
namespace {

using budget::Count;
using budget::kNone;
using lower::Chunk;
using lower::Lowered;
using lower::YieldPlan;
using nrx_ir::Pc;

// Enough for the deepest nest of loops a program has; a plan that has not
// settled by then is left as it is and checked like any other.
constexpr int kTuningPasses = 16;
constexpr int kPlacingPasses = 64;
// What a chunk after a yield starts from before the first measure of it.
constexpr Count kAgainGuess = 12;

const lower::FunctionFacts& entry_facts(const Lowered& lowered) {
  return *std::ranges::find_if(lowered.facts, &lower::FunctionFacts::entry);
}

// Whether every stretch of the entry function is known to fit the budget:
// none passes it, and each loop that can go round without yielding has a
// static bound.
bool fits_as_written(const Lowered& lowered, const budget::Measure& measure) {
  if (measure.over) return false;
  const auto& loops = entry_facts(lowered).loops;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    if (measure.loops[i].round != kNone && !loops[i].bound) return false;
  }
  return true;
}

// As many rounds between yields as fit the margin, from where a chunk
// starts; a loop entered with too little room left yields first.
Chunk chunk_for(const budget::LoopCost& cost) {
  Count round = std::max<Count>(cost.round, 1);
  Count again = cost.again == kNone ? kAgainGuess : cost.again;
  Chunk chunk;
  chunk.every = static_cast<std::uint32_t>(std::clamp<Count>((kMargin - again) / round, 1, 1 << 20));
  Count first = cost.entry == kNone ? chunk.every : (kMargin - cost.entry) / round;
  chunk.yield_first = first < 1;
  chunk.first = chunk.yield_first ? chunk.every : static_cast<std::uint32_t>(std::min<Count>(first, chunk.every));
  return chunk;
}

class Planner {
 public:
  explicit Planner(const ir::Document& document) : document_(document) {}

  Lowered run() {
    Lowered lowered = lower::lower(document_, plan_);
    // A refused program is not run: where it would yield is moot.
    if (!lowered.refusals.empty()) return lowered;
    budget::Measure measure = budget::measure_entry(lowered, static_cast<Count>(kBudget));
    if (fits_as_written(lowered, measure)) return lowered;
    chunk_free_loops(lowered, measure);
    lowered = tune_chunks();
    for (int pass = 0; pass < kPlacingPasses; ++pass) {
      if (!place_yields(lowered)) break;
      lowered = lower::lower(document_, plan_);
    }
    lowered = prune_chunks(std::move(lowered));
    return lowered;
  }

 private:
  // Every loop that can go round without yielding, unless its static bound
  // keeps it within the margin.
  void chunk_free_loops(const Lowered& lowered, const budget::Measure& measure) {
    const auto& loops = entry_facts(lowered).loops;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      const budget::LoopCost& cost = measure.loops[i];
      if (cost.round == kNone) continue;
      if (loops[i].bound && cost.entry + cost.round * *loops[i].bound <= kMargin) continue;
      plan_.chunks[loops[i].node] = chunk_for(budget::LoopCost{cost.round, cost.entry, kNone});
    }
  }

  // A round of an outer loop holds its inner loops' chunks, so rounds are
  // measured again until the chunks settle; after the first measure a
  // chunk only shrinks, which ends the search.
  Lowered tune_chunks() {
    Lowered lowered = lower::lower(document_, plan_);
    for (int pass = 0; pass < kTuningPasses; ++pass) {
      budget::Measure measure = budget::measure_entry(lowered, kMargin);
      const auto& loops = entry_facts(lowered).loops;
      bool changed = false;
      for (std::size_t i = 0; i < loops.size(); ++i) {
        if (!loops[i].chunk || measure.loops[i].round == kNone) continue;
        Chunk& chunk = plan_.chunks[loops[i].node];
        Chunk wanted = chunk_for(measure.loops[i]);
        if (pass > 0) {
          wanted.every = std::min(wanted.every, chunk.every);
          wanted.first = std::min(wanted.first, chunk.first);
          wanted.yield_first = wanted.yield_first || chunk.yield_first;
        }
        if (wanted == chunk) continue;
        chunk = wanted;
        changed = true;
      }
      if (!changed) break;
      lowered = lower::lower(document_, plan_);
    }
    return lowered;
  }

  // Whether a lowering keeps every stretch within the margin, each loop that
  // can go round without yielding being chunked or bounded.
  static bool proven(const Lowered& lowered, const budget::Measure& measure) {
    if (measure.over) return false;
    const auto& loops = entry_facts(lowered).loops;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (measure.loops[i].round != kNone && !loops[i].chunk && !loops[i].bound) return false;
    }
    return true;
  }

  // The plan as placed is proven but may yield more than it needs: a loop
  // whose every round already yields inside needs no chunk of its own, and
  // a loop that yields before it starts may have room for a first chunk.
  // Each change is kept only where the lowering it gives is still proven.
  Lowered prune_chunks(Lowered lowered) {
    auto attempt = [&](const YieldPlan& candidate) {
      Lowered tried = lower::lower(document_, candidate);
      if (!proven(tried, budget::measure_entry(tried, kMargin))) return false;
      plan_ = candidate;
      lowered = std::move(tried);
      return true;
    };
    for (int pass = 0; pass < kTuningPasses; ++pass) {
      bool changed = false;
      budget::Measure measure = budget::measure_entry(lowered, kMargin);
      const auto& loops = entry_facts(lowered).loops;
      std::vector<std::pair<const ir::Stmt*, bool>> candidates;  // loop, every round yields
      for (std::size_t i = 0; i < loops.size(); ++i) {
        if (loops[i].chunk) candidates.emplace_back(loops[i].node, measure.loops[i].round == kNone);
      }
      // Outer loops last in the facts: their chunks go first.
      for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        auto [node, yields_anyway] = *it;
        if (!yields_anyway) continue;
        YieldPlan candidate = plan_;
        bool yield_first = candidate.chunks.at(node).yield_first;
        candidate.chunks.erase(node);
        if (attempt(candidate)) {
          changed = true;
          continue;
        }
        // Or keeping the yield before the loop, as a plain one.
        if (!yield_first) continue;
        candidate.before.insert(node);
        changed = attempt(candidate) || changed;
      }
      for (auto [node, yields_anyway] : candidates) {
        auto found = plan_.chunks.find(node);
        if (found == plan_.chunks.end() || !found->second.yield_first) continue;
        for (std::uint32_t first = found->second.every; first >= 1; first /= 2) {
          YieldPlan candidate = plan_;
          candidate.chunks[node].yield_first = false;
          candidate.chunks[node].first = first;
          if (attempt(candidate)) {
            changed = true;
            break;
          }
        }
      }
      if (!changed) break;
    }
    return lowered;
  }

  // The innermost site (or loop) whose code holds pc.
  template <class List, class Start, class End>
  static std::optional<std::size_t> innermost(const List& list, Pc pc, Start start, End end) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < list.size(); ++i) {
      Pc from = start(list[i]), to = end(list[i]);
      bool holds = (from <= pc && pc < to) || from == pc;
      if (holds && (!best || from >= start(list[*best]))) best = i;
    }
    return best;
  }

  // Yields before the nodes where stretches pass the margin: each stretch
  // that passes is cut where it does, then measured again from the cut as
  // if the yields were placed. False when nothing more can be placed.
  bool place_yields(const Lowered& lowered) {
    const lower::FunctionFacts& facts = entry_facts(lowered);
    std::set<Pc> pretend;
    bool placed = false;
    for (;;) {
      budget::Measure measure = budget::measure_entry(lowered, kMargin, pretend);
      if (!measure.over) return placed;
      bool progress = false;
      for (const budget::Over& over : measure.crossings) {
        if (pretend.contains(over.at)) continue;
        if (auto loop = shrink_loop_at(facts, measure, over)) {
          // Its new chunks are measured after the next lowering; until then
          // its code counts as cut.
          for (Pc pc = loop->first; pc < loop->second; ++pc) pretend.insert(pc);
          progress = true;
          continue;
        }
        std::optional<std::size_t> site = latest_free_site(facts, over.at, pretend);
        if (!site) continue;
        plan_.before.insert(facts.sites[*site].node);
        pretend.insert(facts.sites[*site].start);
        progress = true;
      }
      if (!progress) return placed;
      placed = true;
    }
  }

  // Where a yield cuts the stretch that passes at `at`: the node of the
  // innermost site holding `at`, or, when that one already yields, the one
  // of its parts that starts last before `at` (an element of a long literal).
  std::optional<std::size_t> latest_free_site(const lower::FunctionFacts& facts, Pc at,
                                              const std::set<Pc>& pretend) const {
    auto holder = innermost(facts.sites, at, [](const lower::Site& s) { return s.start; },
                            [](const lower::Site& s) { return s.end; });
    if (!holder) return std::nullopt;
    const lower::Site& outer = facts.sites[*holder];
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < facts.sites.size(); ++i) {
      const lower::Site& site = facts.sites[i];
      bool inside = site.start >= outer.start && site.start <= at && site.end <= outer.end;
      if (!inside || plan_.before.contains(site.node) || pretend.contains(site.start)) continue;
      if (!best || site.start > facts.sites[*best].start) best = i;
    }
    return best;
  }

  // A stretch that passes inside a loop: a loop without chunks gets them,
  // a chunk of several rounds gets fewer. A loop of one-round chunks leaves
  // the stretch to yields inside its body. The extent of the loop changed,
  // or none.
  std::optional<std::pair<Pc, Pc>> shrink_loop_at(const lower::FunctionFacts& facts, const budget::Measure& measure,
                                                  const budget::Over& over) {
    const Pc at = over.at;
    std::vector<std::pair<Pc, Pc>> extents;  // of each loop's statement
    for (const lower::LoopSite& loop : facts.loops) {
      auto site = std::ranges::find(facts.sites, static_cast<const void*>(loop.node), &lower::Site::node);
      extents.emplace_back(loop.head, site == facts.sites.end() ? loop.head : site->end);
    }
    auto inner = innermost(extents, at, [](const auto& e) { return e.first; }, [](const auto& e) { return e.second; });
    if (!inner) return std::nullopt;
    const lower::LoopSite& loop = facts.loops[*inner];
    const budget::LoopCost& cost = measure.loops[*inner];
    if (cost.round == kNone) return std::nullopt;
    auto found = plan_.chunks.find(loop.node);
    if (found == plan_.chunks.end()) {
      plan_.chunks[loop.node] = chunk_for(cost);
      return extents[*inner];
    }
    Chunk& chunk = found->second;
    if (chunk.every <= 1 && chunk.first <= 1) return std::nullopt;
    // Down in proportion to the overshoot, and by one at least.
    auto scaled = [&](std::uint32_t rounds) {
      Count less = rounds * kMargin / std::max<Count>(over.figure, 1);
      return static_cast<std::uint32_t>(std::clamp<Count>(std::min<Count>(less, rounds - 1), 1, rounds));
    };
    chunk.every = scaled(chunk.every);
    chunk.first = std::min(scaled(chunk.first), chunk.every);
    return extents[*inner];
  }

  const ir::Document& document_;
  YieldPlan plan_;
};

}  // namespace

Lowered lower(const ir::Document& document) {
  std::optional<ir::Document> inlined = inlining::inline_long_calls(document);
  const ir::Document& flat = inlined ? *inlined : document;
  std::optional<ir::Document> opened = inlining::inline_known_closures(flat);
  return Planner(opened ? *opened : flat).run();
}

}  // namespace nrx_backend::yields
