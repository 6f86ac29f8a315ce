// The instruction budget, checked on the emitted code: the engine runs at
// most 255 counted instructions between two yield points (the start, each
// durable instruction, the entry's Return, an uncaught throw).
//
// The worst path is measured: a call adds its callee's cost, a closure call
// the dearest closure's, a catch is reached from every instruction of its
// try region, a loop whose every iteration yields is measured around its
// back edge, a bounded loop costs its bound in iterations. A loop or a
// recursion with no yield point is counted once: its repetitions are
// bounded only at run time, by the engine.
#pragma once

#include "compilers/backend/lower.hpp"

namespace nrx_backend::budget {

// Throws Refusal naming the instruction that would exhaust the budget and
// the count of its stretch.
void check(const lower::Lowered& lowered);

}  // namespace nrx_backend::budget
