// Code and labels, and control transfer: break, continue and return through
// the loops and regions they leave.
#pragma once

#include "compilers/backend/lower_state.hpp"

namespace nrx_backend::lower {

inline Pc pc(const Emitter& em) { return static_cast<Pc>(em.code.size()); }

inline Label label(Emitter& em) {
  em.labels.emplace_back();
  return Label{em.labels.size() - 1};
}

void emit(Emitter& em, I::Operands operands);
void bind(Emitter& em, Label l);
// Jump, JumpIfTrue, JumpIfFalse, PushTry, Fork.
void jump(Emitter& em, I::Operands operands, Label target);
void load_const(Emitter& em, ConstValue value);
inline void load_undefined(Emitter& em) { emit(em, I::LoadConst{ConstValue{ConstValue::Undefined{}}}); }

// A break, continue or return statement.
void leave(Emitter& em, const ir::Stmt& stmt);
// After a funnel's clean-up: carry on to where the break, continue or
// return that entered it was going; fall through on a normal exit.
void dispatch(Emitter& em, Context& region);
// The way out of a loop over a watched list, whose region is closed here.
void leave_watched_loop(Emitter& em, Context region, Label exit, Label guard, Label after);

}  // namespace nrx_backend::lower
