// Statements: declarations, assignments, if, loops, try and blocks.
#pragma once

#include <functional>

#include "compilers/backend/lower_scope.hpp"

namespace nrx_backend::lower {

// The statements of a block in its scope; `prologue` runs once the scope's
// bindings are placed, before the first statement.
void block(Emitter& em, const ir::Block& body, const Initial& initial = {},
           const std::function<void()>& prologue = {});

}  // namespace nrx_backend::lower
