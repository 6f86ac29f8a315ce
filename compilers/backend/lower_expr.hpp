// Expressions: each pushes exactly one value.
#pragma once

#include "compilers/backend/lower_state.hpp"

namespace nrx_backend::lower {

void expr(Emitter& em, const ir::Expr& e);
// Jumps to `target` when the expression's truth is `when`, else falls
// through.
void branch(Emitter& em, const ir::Expr& e, bool when, Label target);
// The instructions of an operator whose operands are on the stack.
void binary_op(Emitter& em, ir::BinaryOp op);
void arguments(Emitter& em, const std::vector<ir::ExprPtr>& args);

}  // namespace nrx_backend::lower
