// The instruction budget, checked on the emitted code: the engine runs at
// most 255 counted instructions between two yield points (the start, each
// durable instruction, the entry's Return, an uncaught throw).
//
// The worst path is measured: a call adds its callee's cost, a closure call
// the dearest closure's, a catch is reached from every instruction of its
// try region, a loop whose every iteration yields is measured around its
// back edge, a bounded loop costs its bound in iterations, a chunked loop
// its chunk. A loop or a recursion with no yield point is counted once: its
// repetitions are bounded only at run time, by the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "compilers/backend/lower.hpp"

namespace nrx_backend::budget {

using Count = std::int64_t;
inline constexpr Count kNone = -1;  // not reached

// The dearest stretch of the entry function past a limit: the first
// instruction along it that passes, and its count.
struct Over {
  nrx_ir::Pc at = 0;
  Count figure = 0;
};

// A loop of the entry function: a round without a yield (kNone when every
// round yields), and the counts its first and later chunks start from.
struct LoopCost {
  Count round = kNone;
  Count entry = 0;
  Count again = 0;
};

struct Measure {
  std::optional<Over> over;
  std::vector<Over> crossings;  // with `over`: each instruction where a stretch passes, in order
  std::vector<LoopCost> loops;  // parallel to the entry's facts.loops
};

// A refusal for each function that the entry runs (itself, and what it
// calls or makes closures of, through any depth) with a stretch that passes
// the budget: at the instruction that would exhaust it, with the count of
// its stretch. A function that passes only by calling one that passes alone
// is left to that one's refusal. The entry's own stretches are judged only
// in a program lowered without refusals: only then were its yields placed.
Noted check(const lower::Lowered& lowered);

// The entry function against `limit`, with a yield pretended before each
// instruction of `pretend`.
Measure measure_entry(const lower::Lowered& lowered, Count limit, const std::set<nrx_ir::Pc>& pretend = {});

}  // namespace nrx_backend::budget
