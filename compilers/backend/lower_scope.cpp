/*
 * Emits the code that gives each binding its storage and reads or writes it. A binding used only
 * by its own function is a plain local. A captured binding is a cell in a one-slot environment
 * held by a local. A binding of an enclosing function is a slot of the closure's environment in
 * local 0. A constant is either an inline value or a slot of the constants' environment.
 * enter_scope and exit_scope bracket each block, taking and releasing locals as Names describes.
 */
#include "compilers/backend/lower_scope.hpp"

#include "compilers/backend/lower_expr.hpp"
#include "compilers/backend/lower_jumps.hpp"

namespace nrx_backend::lower {
namespace {

bool is_plain_local(const Emitter& em, const ir::Expr& expr) {
  auto* ref = std::get_if<ir::BindingRef>(&expr.node);
  if (ref == nullptr) return false;
  auto info = em.program.names().bindings.find(ref->binding);
  // Constants have no owner function, so they never count as plain locals.
  return info != em.program.names().bindings.end() && info->second.owner == &em.fn && !info->second.captured;
}

}  // namespace

void enter_scope(Emitter& em, const ir::Block& block, const Initial& initial) {
  Names& names = em.program.names();
  auto found = names.scopes.find(&block);
  if (found == names.scopes.end()) return;
  for (ir::BindingId binding : found->second.declared) {
    const BindingInfo& info = names.bindings.at(binding);
    if (!info.captured) {
      // A binding that already has a local keeps it.
      if (!em.locals.contains(binding)) em.locals[binding] = new_local(em);
      continue;
    }
    em.envs[binding] = new_local(em);
    // Parameters, loop variables and caught values arrive with the block;
    // other cells are made by their declaration unless used before it.
    std::function<void()> value = initial ? initial(binding) : nullptr;
    if (value) {
      make_cell(em, binding, value);
    } else if (info.hoisted) {
      make_cell(em, binding, [&] { load_undefined(em); });
    }
  }
}

void make_cell(Emitter& em, ir::BindingId binding, const std::function<void()>& value) {
  // The value goes on the stack first, then it is wrapped as a cell inside a one-slot environment.
  value();
  emit(em, I::NewCell{});
  emit(em, I::NewEnv{1});
  emit(em, I::StoreLocal{em.envs.at(binding)});
}

void exit_scope(Emitter& em, const ir::Block& block) {
  Names& names = em.program.names();
  auto found = names.scopes.find(&block);
  if (found == names.scopes.end()) return;
  // Locals below first_free hold the environment or hidden argument and the parameters for the
  // whole call, and are never freed; for example, a closure with two parameters keeps locals 0 to
  // 2.
  const std::uint32_t first_free = em.fn.param_base() + static_cast<std::uint32_t>(em.fn.def->params.size());
  for (ir::BindingId binding : found->second.declared) {
    for (auto* held : {&em.locals, &em.envs}) {
      auto local = held->find(binding);
      if (local == held->end()) continue;
      if (local->second >= first_free) free_local(em, local->second);
      // Erasing the entry makes any later read outside the block refused as out of scope.
      held->erase(local);
    }
  }
}

std::uint32_t env_of(Emitter& em, ir::BindingId binding) {
  auto env = em.envs.find(binding);
  if (env == em.envs.end()) refuse_ir(em.span, message::out_of_scope, binding);
  return env->second;
}

void build_constants(Emitter& em) {
  Names& names = em.program.names();
  for (const ir::Constant* constant : names.env_values) {
    if (constant == nullptr) {
      emit(em, I::NewArray{});
      for (char digit = '0'; digit <= '9'; ++digit) {
        load_const(em, ConstValue{std::string(1, digit)});
        emit(em, I::ArrayPush{});
      }
    } else {
      Where where(em, constant->span);
      expr(em, *constant->value);
      if (names.constants.at(constant->binding).read_by_later) {
        // Storing and then reloading leaves the value on the stack for its cell, while the local
        // serves later constants whose values read this one.
        std::uint32_t local = new_local(em);
        emit(em, I::StoreLocal{local});
        emit(em, I::LoadLocal{local});
        em.building[constant->binding] = local;
      }
    }
    emit(em, I::NewCell{});
  }
  // This builds one environment from the cells made above, one per slot in slot order.
  emit(em, I::NewEnv{static_cast<std::uint32_t>(names.env_values.size())});
  for (const auto& [binding, local] : em.building) free_local(em, local);
  em.building.clear();
}

void load_env(Emitter& em) {
  Names& names = em.program.names();
  load_binding(em, names.env_binding.at(&names.top_of(em.fn)));
}

void load_binding(Emitter& em, ir::BindingId binding) {
  const Names& names = em.program.names();
  if (auto constant = names.constants.find(binding); constant != names.constants.end()) {
    if (constant->second.value) {
      load_const(em, *constant->second.value);
    } else if (auto building = em.building.find(binding); building != em.building.end()) {
      emit(em, I::LoadLocal{building->second});
    } else {
      load_env(em);
      emit(em, I::EnvGet{constant->second.slot});
    }
    return;
  }
  const BindingInfo& info = names.bindings.at(binding);
  if (info.owner != &em.fn) {
    // Local 0 holds a closure's own environment, and capture_slot gives the binding's slot in it.
    emit(em, I::LoadLocal{0});
    emit(em, I::EnvGet{em.fn.capture_slot.at(binding)});
  } else if (info.captured) {
    emit(em, I::LoadLocal{env_of(em, binding)});
    emit(em, I::EnvGet{0});
  } else {
    auto local = em.locals.find(binding);
    if (local == em.locals.end()) refuse_ir(em.span, message::out_of_scope, binding);
    emit(em, I::LoadLocal{local->second});
  }
}

void store_binding(Emitter& em, ir::BindingId binding, const std::function<void()>& value) {
  const BindingInfo& info = em.program.names().bindings.at(binding);
  if (info.owner != &em.fn) {
    emit(em, I::LoadLocal{0});
    // The environment goes on the stack before the value, so EnvSet receives both.
    value();
    emit(em, I::EnvSet{em.fn.capture_slot.at(binding)});
  } else if (info.captured) {
    emit(em, I::LoadLocal{env_of(em, binding)});
    value();
    emit(em, I::EnvSet{0});
  } else {
    auto local = em.locals.find(binding);
    if (local == em.locals.end()) refuse_ir(em.span, message::out_of_scope, binding);
    value();
    emit(em, I::StoreLocal{local->second});
  }
}

// No other code can change a plain local while an expression is evaluated.
bool is_stable(const Emitter& em, const ir::Expr& expr) {
  return std::holds_alternative<ir::Const>(expr.node) || is_plain_local(em, expr);
}

}  // namespace nrx_backend::lower
