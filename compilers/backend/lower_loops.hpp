// Loop analyses over the entry function, before any code is emitted.
#pragma once

#include "compilers/backend/ir.hpp"
#include "compilers/backend/refusal.hpp"

namespace nrx_backend::lower {

// An effect key runs once per execution with one input: notes a refusal of each effect in
// a loop of the entry function whose input reads a binding the loop changes,
// which would fail on its second pass with "input mismatch".
void check_effects_in_loops(Noted& noted, const ir::Function& entry);

}  // namespace nrx_backend::lower
