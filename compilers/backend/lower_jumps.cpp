/*
 * Holds an Emitter's code buffer and its labels, and turns break, continue and return into
 * instructions. emit appends one instruction with its source span and tracks whether the next
 * instruction can be reached. jump and bind fill in label targets: a backward target at once, a
 * forward target by fixup when the label is bound. leave routes an exit out through the funnel of
 * every non-loop region it crosses, using a numeric completion code in a lazily made local;
 * dispatch, run after each funnel's clean-up, reads that code to continue the exit or to fall
 * through.
 */
#include "compilers/backend/lower_jumps.hpp"

#include <algorithm>

#include "compilers/backend/lower_expr.hpp"

namespace nrx_backend::lower {
namespace {

// Instructions that carry no target are left untouched.
void set_target(Instruction& instruction, Pc target) {
  std::visit(
      [target](auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, I::Jump> || std::is_same_v<T, I::JumpIfTrue> ||
                      std::is_same_v<T, I::JumpIfFalse>) {
          op.target = target;
        } else if constexpr (std::is_same_v<T, I::PushTry>) {
          op.catch_ = target;
        } else if constexpr (std::is_same_v<T, I::Fork>) {
          op.join_pc = target;
        }
      },
      instruction.operands);
}

std::uint32_t completion_local(Emitter& em) {
  // The local is allocated on first use, and then shared by every region of this function.
  if (!em.completion) em.completion = em.next_local++;
  return *em.completion;
}

std::uint32_t return_local(Emitter& em) {
  if (!em.returned) em.returned = em.next_local++;
  return *em.returned;
}

std::uint32_t destination_code(Emitter& em, std::optional<std::size_t> loop, bool is_break) {
  // Return uses key -1. One code exists per destination loop and kind, so every break to the same
  // loop shares a single code.
  auto key = std::make_pair(loop ? static_cast<std::int64_t>(*loop) : -1, is_break);
  auto [it, added] = em.codes.emplace(key, em.next_code);
  if (added) ++em.next_code;
  return it->second;
}

}  // namespace

void emit(Emitter& em, I::Operands operands) {
  Instruction instruction{std::move(operands)};
  switch (instruction.opcode()) {
    case nrx_ir::Opcode::Return:
    case nrx_ir::Opcode::Throw:
    // After these instructions the code that follows is dead until a bound label that some jump
    // targets makes it live again.
    case nrx_ir::Opcode::Jump: em.reachable = false; break;
    default: break;
  }
  em.code.push_back(std::move(instruction));
  std::optional<nrx_ir::SourceSpan> span;
  if (em.span) {
    span = nrx_ir::SourceSpan{em.program.document().file, em.span->start_line, em.span->start_column,
                              em.span->end_line, em.span->end_column};
  }
  // spans stays parallel to code, one entry per instruction, and holds an empty entry where no
  // span is current.
  em.spans.push_back(std::move(span));
}

void bind(Emitter& em, Label l) {
  LabelState& state = em.labels[l.id];
  state.at = pc(em);
  for (Pc at : state.fixups) set_target(em.code[at], pc(em));
  // A label that no jump has targeted does not make the code after it reachable.
  if (!state.fixups.empty()) em.reachable = true;
  state.fixups.clear();
}

void jump(Emitter& em, I::Operands operands, Label target) {
  // Nothing reaches an unconditional jump placed after a return, throw or jump.
  if (std::holds_alternative<I::Jump>(operands) && !em.reachable) return;
  LabelState& state = em.labels[target.id];
  Pc at = pc(em);
  emit(em, std::move(operands));
  // A label that is already bound is a backward jump and is patched at once; otherwise the jump
  // waits in the label's fixup list until bind.
  if (state.at) {
    set_target(em.code[at], *state.at);
  } else {
    state.fixups.push_back(at);
  }
}

void load_const(Emitter& em, ConstValue value) {
  // Every string constant is checked before it is emitted.
  if (auto* text = std::get_if<std::string>(&value.value)) check_string(em.program.noted(), *text, em.span, message::string_too_long);
  emit(em, I::LoadConst{std::move(value)});
}

void leave(Emitter& em, const ir::Stmt& stmt) {
  const auto* brk = std::get_if<ir::Break>(&stmt.node);
  const auto* cont = std::get_if<ir::Continue>(&stmt.node);
  const auto* ret = std::get_if<ir::Return>(&stmt.node);
  std::optional<std::string> wanted = brk ? brk->label : cont ? cont->label : std::nullopt;
  std::vector<std::size_t> crossed;  // regions left, innermost first
  std::optional<std::size_t> loop;
  // Scans from the innermost context outward. A break or continue stops at the first loop, or at
  // the first loop with the wanted label. A return never stops, so it gathers every non-loop
  // region.
  for (std::size_t i = em.contexts.size(); i-- > 0;) {
    const Context& context = em.contexts[i];
    if (!ret && context.loop && (!wanted || context.label == wanted)) {
      loop = i;
      break;
    }
    // Loops that are passed through are not recorded; only try, finally and guard regions need
    // clean-up.
    if (!context.loop) crossed.push_back(i);
  }
  if (!ret && !loop) {
    const char* word = brk ? "break" : "continue";
    if (wanted) refuse_ir(em.span, message::no_label, word, *wanted);
    refuse_ir(em.span, message::break_outside, word);
  }
  auto value = [&] {
    if (ret->value) {
      expr(em, *ret->value);
    } else {
      load_undefined(em);
    }
  };
  Label target = ret ? Label{0} : brk ? em.contexts[*loop].break_to : em.contexts[*loop].continue_to;
  bool finally_crossed =
      std::ranges::any_of(crossed, [&](std::size_t i) { return em.contexts[i].finally != nullptr; });
  // Without a finally to run, a return can leave directly from where it stands.
  if (ret && !finally_crossed) {
    // Return drops the frame's try handlers itself; only the iteration
    // guards must go.
    value();
    for (std::size_t i : crossed) {
      if (em.contexts[i].region == RegionKind::ForEachGuard) emit(em, I::UnwatchIter{});
    }
    emit(em, I::Return{});
    return;
  }
  // A break or continue that crosses no region is a plain jump.
  if (crossed.empty()) {
    jump(em, I::Jump{0}, target);
    return;
  }
  // Leave through the funnel of every region crossed.
  std::uint32_t code = destination_code(em, ret ? std::nullopt : std::optional(*loop), brk != nullptr);
  // The return value is stored before the code, so the funnels can run without anything pending on
  // the stack.
  if (ret) {
    value();
    emit(em, I::StoreLocal{return_local(em)});
  }
  load_const(em, ConstValue{static_cast<double>(code)});
  emit(em, I::StoreLocal{completion_local(em)});
  jump(em, I::Jump{0}, em.contexts[crossed.front()].funnel);
  // Chains the crossed regions from the inside out. With two crossed finally regions, the inner
  // one sends the code to the outer one's funnel, and the outer one sends it to the real target as
  // the final step.
  for (std::size_t k = 0; k < crossed.size(); ++k) {
    auto& leaving = em.contexts[crossed[k]].leaving;
    // A region that already routes this code is skipped, because an earlier exit with the same
    // destination recorded the same route.
    if (std::ranges::any_of(leaving, [code](const Destination& d) { return d.code == code; })) continue;
    bool last = k + 1 == crossed.size();
    Label next = last ? target : em.contexts[crossed[k + 1]].funnel;
    leaving.push_back(Destination{code, next, last, ret != nullptr, target});
  }
}

// At `exit` the loop's try and watch end and the region's pending jumps go
// where they lead; a throw in the body lands at `guard`, which drops the
// watch and throws on.
void leave_watched_loop(Emitter& em, Context region, Label exit, Label guard, Label after) {
  bind(em, exit);
  emit(em, I::PopTry{});
  emit(em, I::UnwatchIter{});
  dispatch(em, region);
  jump(em, I::Jump{0}, after);
  bind(em, guard);
  emit(em, I::UnwatchIter{});
  emit(em, I::Throw{});
  bind(em, after);
}

void dispatch(Emitter& em, Context& region) {
  if (region.leaving.empty()) return;
  // Completion 0 is falsy and means the funnel was entered normally, so it falls through.
  std::uint32_t completion = completion_local(em);
  Label normal = label(em);
  emit(em, I::LoadLocal{completion});
  jump(em, I::JumpIfFalse{0}, normal);
  for (std::size_t i = 0; i < region.leaving.size(); ++i) {
    const Destination& d = region.leaving[i];
    bool last = i + 1 == region.leaving.size();
    Label skip = label(em);
    // The last destination is not compared, because any nonzero code that reaches it can only be
    // that one.
    if (!last) {
      emit(em, I::LoadLocal{completion});
      load_const(em, ConstValue{static_cast<double>(d.code)});
      emit(em, I::StrictEq{});
      jump(em, I::JumpIfFalse{0}, skip);
    }
    if (!d.final) {
      jump(em, I::Jump{0}, d.next);
    } else if (d.is_return) {
      // A final return takes its value from the return local, which leave filled.
      emit(em, I::LoadLocal{return_local(em)});
      emit(em, I::Return{});
    } else {
      // Reset, so that a later normal exit of a funnel does not see it.
      load_const(em, ConstValue{0.0});
      emit(em, I::StoreLocal{completion});
      jump(em, I::Jump{0}, d.target);
    }
    if (!last) bind(em, skip);
  }
  bind(em, normal);
}

}  // namespace nrx_backend::lower
