/*
 * Lowers IR expressions to stack instructions, each expression leaving one value. expr dispatches
 * on the node's kind inside at_site, and recurses through operands in source order, so left
 * operands are pushed before right ones. branch compiles a condition straight into jumps where it
 * can, and falls back to expr plus a conditional jump otherwise. Durable kinds are passed to
 * durable(). Code, labels and patching come from the lower_jumps helpers.
 */
#include "compilers/backend/lower_expr.hpp"

#include "compilers/backend/builtins.hpp"
#include "compilers/backend/lower_durable.hpp"
#include "compilers/backend/lower_jumps.hpp"
#include "compilers/backend/lower_scope.hpp"
#include "compilers/backend/lower_yields.hpp"

namespace nrx_backend::lower {
namespace {

// Constant truth, used by branch to fold a constant test into either one Jump or no code at all.
bool truthy(const ConstValue& value) {
  switch (value.kind()) {
    case ConstValue::Kind::Undefined:
    case ConstValue::Kind::Null: return false;
    case ConstValue::Kind::Bool: return std::get<bool>(value.value);
    case ConstValue::Kind::Number: {
      double n = std::get<double>(value.value);
      // n == n is false only for NaN, so NaN, 0 and -0 are all false.
      return n == n && n != 0;
    }
    case ConstValue::Kind::String: return !std::get<std::string>(value.value).empty();
  }
  // Reached only for a kind value outside the enumerators.
  return false;
}

// Without Dup the deciding operand is kept in a temporary.
void logical(Emitter& em, const ir::Logical& node) {
  // The StoreLocal pops the left value. Each later LoadLocal pushes a copy: one copy is consumed
  // by the test, and the other becomes the result when the right side is skipped.
  Temp left(em);
  Label use_right = label(em), end = label(em);
  expr(em, *required(em, node.left, "left"));
  emit(em, I::StoreLocal{left.local});
  emit(em, I::LoadLocal{left.local});
  // Nullish means null or undefined; each needs its own StrictEq against a fresh copy of the left
  // value.
  if (node.op == ir::LogicalOp::Nullish) {
    load_const(em, ConstValue{ConstValue::Null{}});
    emit(em, I::StrictEq{});
    jump(em, I::JumpIfTrue{0}, use_right);
    emit(em, I::LoadLocal{left.local});
    load_undefined(em);
    emit(em, I::StrictEq{});
    jump(em, I::JumpIfTrue{0}, use_right);
  } else if (node.op == ir::LogicalOp::And) {
    // For a && b, a truthy left value means b decides the result. If the jump is not taken, the
    // saved left value is reloaded; for example, 0 && b yields 0.
    jump(em, I::JumpIfTrue{0}, use_right);
  } else {
    // For a || b, only a falsy left value leads on to the right side.
    jump(em, I::JumpIfFalse{0}, use_right);
  }
  emit(em, I::LoadLocal{left.local});
  jump(em, I::Jump{0}, end);
  bind(em, use_right);
  // On this path the left value has been fully consumed, so only the right side's value is left on
  // the stack.
  expr(em, *required(em, node.right, "right"));
  bind(em, end);
}

void cond(Emitter& em, const ir::Cond& node) {
  Label otherwise = label(em), end = label(em);
  // Jumps to the else arm when the test is false; the then arm falls through and then skips over
  // the else arm.
  branch(em, *required(em, node.test, "test"), false, otherwise);
  expr(em, *required(em, node.then, "then"));
  jump(em, I::Jump{0}, end);
  bind(em, otherwise);
  expr(em, *required(em, node.otherwise, "else"));
  bind(em, end);
}

// A closure over the cells its function captures: the current function's
// own from their blocks' environments, the others from its own environment.
void closure(Emitter& em, const ir::Function& def) {
  // Every capture pushes one value, in the order of nested.captures, and NewEnv is told that
  // count.
  const FuncInfo& nested = *em.program.names().by_def.at(&def);
  for (ir::BindingId binding : nested.captures) {
    const BindingInfo& info = em.program.names().bindings.at(binding);
    // A binding owned by the current function is read from its block's environment local; any
    // other binding is reached through local 0 and this function's own capture slot for it.
    if (info.owner == &em.fn) {
      emit(em, I::LoadLocal{env_of(em, binding)});
      emit(em, I::EnvSlot{0});
    } else {
      emit(em, I::LoadLocal{0});
      emit(em, I::EnvSlot{em.fn.capture_slot.at(binding)});
    }
  }
  emit(em, I::NewEnv{static_cast<std::uint32_t>(nested.captures.size())});
  emit(em, I::NewClosure{nested.id});
}

FuncInfo& callee(Emitter& em, std::uint32_t document_id) {
  auto found = em.program.names().top_level.find(document_id);
  if (found == em.program.names().top_level.end()) {
    refuse_ir(em.span, message::unknown_function, document_id);
  }
  // Calling the entry function is only noted, so the call is still lowered.
  if (found->second->def->entry) note_here(em, message::entry_called);
  return *found->second;
}

void call(Emitter& em, const ir::Call& node) {
  FuncInfo& target = callee(em, node.function);
  // The hidden environment goes first, before the arguments, and is counted as one extra argument;
  // two arguments give Call{id, 3}.
  if (target.hidden_env) load_env(em);
  arguments(em, node.args);
  emit(em, I::Call{target.id, static_cast<std::uint32_t>(node.args.size() + (target.hidden_env ? 1 : 0))});
}

void function_ref(Emitter& em, const ir::FunctionRef& node) {
  FuncInfo& target = callee(em, node.function);
  // A reference goes through an adapter function, paired with either the target's hidden
  // environment or an empty one, so the result is always a closure.
  FuncId adapter = em.program.adapter_for(target);
  if (target.hidden_env) {
    load_env(em);
  } else {
    emit(em, I::NewEnv{0});
  }
  emit(em, I::NewClosure{adapter});
}

void builtin(Emitter& em, const ir::Builtin& node) {
  // The extra digits argument is passed only when this builtin uses it under the document's
  // language semantics. It is read from the environment slot given by digits_slot and is pushed
  // ahead of the ordinary arguments.
  bool digits = builtins::of(node.name).digits.has(builtins::lang_of(em.program.document().semantics));
  if (digits) {
    load_env(em);
    emit(em, I::EnvGet{*em.program.names().digits_slot});
  }
  arguments(em, node.args);
  emit(em, I::Call{em.program.helper_id(node.name), static_cast<std::uint32_t>(node.args.size() + (digits ? 1 : 0))});
}

}  // namespace

void expr(Emitter& em, const ir::Expr& e) {
  auto emit_node = [&](const auto& node) {
    using T = std::decay_t<decltype(node)>;
    if constexpr (std::is_same_v<T, ir::Const>) {
      load_const(em, node.value);
    } else if constexpr (std::is_same_v<T, ir::BindingRef>) {
      load_binding(em, node.binding);
    } else if constexpr (std::is_same_v<T, ir::Unary>) {
      expr(em, *required(em, node.operand, "operand"));
      if (node.op == ir::UnaryOp::Neg) {
        emit(em, I::Neg{});
      } else {
        emit(em, I::Not{});
      }
    } else if constexpr (std::is_same_v<T, ir::Binary>) {
      expr(em, *required(em, node.left, "left"));
      expr(em, *required(em, node.right, "right"));
      binary_op(em, node.op);
    } else if constexpr (std::is_same_v<T, ir::Logical>) {
      logical(em, node);
    } else if constexpr (std::is_same_v<T, ir::Cond>) {
      cond(em, node);
    } else if constexpr (std::is_same_v<T, ir::ObjectLit>) {
      emit(em, I::NewObject{});
      for (const ir::ObjectMember& member : node.members) {
        // Each key is checked for encoding and length before its value is lowered; a SetProp
        // follows every value.
        check_string(em.program.noted(), member.key, em.span, message::key_too_long);
        expr(em, *required(em, member.value, "value"));
        emit(em, I::SetProp{member.key});
      }
    } else if constexpr (std::is_same_v<T, ir::ArrayLit>) {
      emit(em, I::NewArray{});
      for (const ir::ExprPtr& element : node.elements) {
        expr(em, *required(em, element, "elements"));
        emit(em, I::ArrayPush{});
      }
    } else if constexpr (std::is_same_v<T, ir::Member>) {
      // The key is checked at the current span, before the object expression is lowered.
      check_string(em.program.noted(), node.key, em.span, message::key_too_long);
      expr(em, *required(em, node.object, "object"));
      emit(em, I::GetProp{node.key});
    } else if constexpr (std::is_same_v<T, ir::Index>) {
      expr(em, *required(em, node.object, "object"));
      expr(em, *required(em, node.index, "index"));
      emit(em, I::GetIndex{});
    } else if constexpr (std::is_same_v<T, ir::Length>) {
      expr(em, *required(em, node.value, "value"));
      emit(em, I::Length{});
    } else if constexpr (std::is_same_v<T, ir::Call>) {
      call(em, node);
    } else if constexpr (std::is_same_v<T, ir::CallValue>) {
      expr(em, *required(em, node.callee, "callee"));
      arguments(em, node.args);
      // The callee is pushed first, then the arguments; the count excludes the callee.
      emit(em, I::CallClosure{static_cast<std::uint32_t>(node.args.size())});
    } else if constexpr (std::is_same_v<T, ir::FunctionExpr>) {
      closure(em, *node.function);
    } else if constexpr (std::is_same_v<T, ir::FunctionRef>) {
      function_ref(em, node);
    } else if constexpr (std::is_same_v<T, ir::Builtin>) {
      builtin(em, node);
    } else {
      // Every remaining alternative is a durable operation or a group.
      durable(em, e);
    }
  };
  at_site(em, e, [&] { std::visit(emit_node, e.node); });
}

void arguments(Emitter& em, const std::vector<ir::ExprPtr>& args) {
  for (const ir::ExprPtr& arg : args) expr(em, *required(em, arg, "args"));
}

// and/or/not become jumps and need no temporary.
void branch(Emitter& em, const ir::Expr& e, bool when, Label target) {
  // Branch targets and the final test carry this expression's span.
  Where where(em, e.span);
  if (auto* constant = std::get_if<ir::Const>(&e.node)) {
    // A constant emits either an unconditional jump or nothing, so one side of the condition drops
    // out.
    if (truthy(constant->value) == when) jump(em, I::Jump{0}, target);
    return;
  }
  if (auto* unary = std::get_if<ir::Unary>(&e.node); unary && unary->op == ir::UnaryOp::Not) {
    // A not is removed by flipping the sense of the jump, so no Not instruction is emitted.
    branch(em, *required(em, unary->operand, "operand"), !when, target);
    return;
  }
  if (auto* logical = std::get_if<ir::Logical>(&e.node); logical && logical->op != ir::LogicalOp::Nullish) {
    const ir::Expr& left = *required(em, logical->left, "left");
    const ir::Expr& right = *required(em, logical->right, "right");
    // and: false as soon as one side is false; or: true as soon as one is true.
    bool decides = logical->op == ir::LogicalOp::Or;
    // When the sense being sought is the one the operator settles early, either side can jump
    // straight to target. Example: a || b with when true makes both branches jump to target.
    if (when == decides) {
      branch(em, left, when, target);
      branch(em, right, when, target);
    } else {
      // Otherwise the left side can only rule the jump out. Example: a && b with when true sends a
      // false a to skip, and only b decides whether target is reached.
      Label skip = label(em);
      branch(em, left, decides, skip);
      branch(em, right, when, target);
      bind(em, skip);
    }
    return;
  }
  // Nullish logicals and every other kind are evaluated to a value and then tested.
  expr(em, e);
  if (when) {
    jump(em, I::JumpIfTrue{0}, target);
  } else {
    jump(em, I::JumpIfFalse{0}, target);
  }
}

void binary_op(Emitter& em, ir::BinaryOp op) {
  switch (op) {
    case ir::BinaryOp::Add: emit(em, I::Add{}); break;
    case ir::BinaryOp::Sub: emit(em, I::Sub{}); break;
    case ir::BinaryOp::Mul: emit(em, I::Mul{}); break;
    case ir::BinaryOp::Div: emit(em, I::Div{}); break;
    case ir::BinaryOp::Rem: emit(em, I::Rem{}); break;
    case ir::BinaryOp::Pow: emit(em, I::Pow{}); break;
    case ir::BinaryOp::FloorDiv: emit(em, I::FloorDiv{}); break;
    case ir::BinaryOp::Eq: emit(em, I::StrictEq{}); break;
    case ir::BinaryOp::Ne: emit(em, I::StrictNeq{}); break;
    case ir::BinaryOp::Lt: emit(em, I::Lt{}); break;
    case ir::BinaryOp::Le: emit(em, I::Le{}); break;
    case ir::BinaryOp::Gt: emit(em, I::Gt{}); break;
    case ir::BinaryOp::Ge: emit(em, I::Ge{}); break;
    case ir::BinaryOp::Same: emit(em, I::Same{}); break;
    case ir::BinaryOp::NotSame:
      // NotSame has no instruction of its own, so it is built as Same followed by Not.
      emit(em, I::Same{});
      emit(em, I::Not{});
      break;
  }
}

}  // namespace nrx_backend::lower
