#include "compilers/backend/lower_durable.hpp"

#include <memory>

#include "compilers/backend/lower_expr.hpp"
#include "compilers/backend/lower_jumps.hpp"
#include "compilers/backend/lower_scope.hpp"
#include "engine/ir/validate.hpp"

namespace nrx_backend::lower {
namespace {

void check_durable_allowed(Emitter& em, const ir::Expr& e) {
  if (em.fn.parent != nullptr || !em.fn.def->entry) note_here(em, message::durable_outside_entry, kind_name(e));
}

// Each operation of a group, at its span, by its kind.
template <class Visitor>
void each_operation(Emitter& em, const ir::Group& node, Visitor&& visitor) {
  for (const ir::ExprPtr& op : node.ops) {
    Where where(em, op->span);
    std::visit(visitor, op->node);
  }
}

// Whether the group is one the engine can run; notes each refusal of it.
bool check_group(Emitter& em, const ir::Group& node) {
  bool sound = true;
  if (node.ops.empty() || node.ops.size() > nrx_ir::validate::kMaxJoinBranches) {
    note_here(em, message::group_size, node.ops.size());
    sound = false;
  }
  for (const ir::ExprPtr& op : node.ops) {
    const ir::Expr& checked = *required(em, op, "ops");
    if (!is_durable(checked) || std::holds_alternative<ir::Group>(checked.node)) {
      Where where(em, checked.span);
      note_here(em, message::group_member, kind_name(checked));
      sound = false;
    }
  }
  return sound;
}

// Every operand of every operation is evaluated before Fork, so that the
// group holds nothing but loads and its durable instructions: nothing in it
// can throw, and Fork is followed by exactly `count` of them.
void group(Emitter& em, const ir::Group& node) {
  if (!check_group(em, node)) {
    // Refused: its value stands in, so the code around it still lowers.
    load_undefined(em);
    return;
  }
  std::vector<std::unique_ptr<Temp>> held;
  std::unordered_map<const ir::Expr*, std::uint32_t> locals;
  auto prepare = [&](const ir::Expr& operand) {
    if (is_stable(em, operand)) return;
    held.push_back(std::make_unique<Temp>(em));
    expr(em, operand);
    emit(em, I::StoreLocal{held.back()->local});
    locals[&operand] = held.back()->local;
  };
  auto load = [&](const ir::Expr& operand) {
    if (auto found = locals.find(&operand); found != locals.end()) {
      Where where(em, operand.span);
      emit(em, I::LoadLocal{found->second});
    } else {
      expr(em, operand);
    }
  };
  each_operation(em, node, [&](const auto& n) {
    using T = std::decay_t<decltype(n)>;
    if constexpr (std::is_same_v<T, ir::Effect>) {
      prepare(*required(em, n.key, "key"));
      if (n.input) prepare(*n.input);
    } else if constexpr (std::is_same_v<T, ir::Sleep>) {
      prepare(*required(em, n.until, "until"));
    } else if constexpr (std::is_same_v<T, ir::Wait>) {
      prepare(*required(em, n.event, "event"));
    } else if constexpr (std::is_same_v<T, ir::Invoke>) {
      prepare(*required(em, n.program, "program"));
      for (const ir::ExprPtr& arg : n.args) prepare(*required(em, arg, "args"));
    }
  });
  Label join = label(em);
  NoYield no_yield(em);
  jump(em, I::Fork{static_cast<std::uint32_t>(node.ops.size()), 0}, join);
  each_operation(em, node, [&](const auto& n) {
    using T = std::decay_t<decltype(n)>;
    if constexpr (std::is_same_v<T, ir::Effect>) {
      if (n.input) load(*n.input);
      load(*n.key);
      emit(em, I::Effect{n.input != nullptr});
    } else if constexpr (std::is_same_v<T, ir::Sleep>) {
      load(*n.until);
      emit(em, I::Sleep{});
    } else if constexpr (std::is_same_v<T, ir::Wait>) {
      load(*n.event);
      emit(em, I::WaitForEvent{});
    } else if constexpr (std::is_same_v<T, ir::Invoke>) {
      for (const ir::ExprPtr& arg : n.args) load(*arg);
      load(*n.program);
      emit(em, I::Invoke{static_cast<std::uint32_t>(n.args.size())});
    }
  });
  bind(em, join);
  if (node.kind == ir::GroupKind::All) {
    emit(em, I::JoinAll{});
  } else {
    emit(em, I::JoinAny{});
  }
}

}  // namespace

void durable(Emitter& em, const ir::Expr& e) {
  check_durable_allowed(em, e);
  if (auto* group_node = std::get_if<ir::Group>(&e.node)) {
    group(em, *group_node);
    return;
  }
  // Operands are evaluated in source order; the instruction pops them in
  // the other order (an effect's key before its input, an invoke's program
  // before its arguments), so an operand that is not stable waits in a
  // temporary.
  std::optional<Temp> held;
  auto first = [&](const ir::Expr& operand) {
    if (is_stable(em, operand)) return;
    held.emplace(em);
    expr(em, operand);
    emit(em, I::StoreLocal{held->local});
  };
  auto last = [&](const ir::Expr& operand) {
    if (held) {
      emit(em, I::LoadLocal{held->local});
    } else {
      expr(em, operand);
    }
  };
  if (auto* effect = std::get_if<ir::Effect>(&e.node)) {
    const ir::Expr& key = *required(em, effect->key, "key");
    if (effect->input) {
      first(key);
      expr(em, *effect->input);
    }
    last(key);
    emit(em, I::Effect{effect->input != nullptr});
  } else if (auto* sleep = std::get_if<ir::Sleep>(&e.node)) {
    expr(em, *required(em, sleep->until, "until"));
    emit(em, I::Sleep{});
  } else if (auto* wait = std::get_if<ir::Wait>(&e.node)) {
    expr(em, *required(em, wait->event, "event"));
    emit(em, I::WaitForEvent{});
  } else if (auto* invoke = std::get_if<ir::Invoke>(&e.node)) {
    const ir::Expr& program = *required(em, invoke->program, "program");
    first(program);
    arguments(em, invoke->args);
    last(program);
    emit(em, I::Invoke{static_cast<std::uint32_t>(invoke->args.size())});
  }
}

}  // namespace nrx_backend::lower
