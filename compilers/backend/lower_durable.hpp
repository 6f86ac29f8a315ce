// Durable operations: effects, sleeps, event waits, invocations, and the
// groups that run several at once.
#pragma once

#include "compilers/backend/lower_state.hpp"

namespace nrx_backend::lower {

// Only in the entry function itself.
void durable(Emitter& em, const ir::Expr& e);

}  // namespace nrx_backend::lower
