// Durable operations: effects, sleeps, event waits, invocations and their
// groups, only awaited and only in the entry function.
#pragma once

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// One awaited operation; `call`'s callee names it.
ir::ExprPtr lower_durable(Lowering& lo, ast::Op op, const ast::Expr& call);

}  // namespace nrx_rust::lowering
