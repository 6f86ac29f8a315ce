// Scopes and bindings: where each binding lives (a local, a cell, a slot
// of an environment) and the code that reads and writes it.
#pragma once

#include <functional>

#include "compilers/backend/lower_state.hpp"

namespace nrx_backend::lower {

// What pushes the first value of a binding that arrives with its block
// (a parameter, a loop variable, a caught value); empty for the others.
using Initial = std::function<std::function<void()>(ir::BindingId)>;

void enter_scope(Emitter& em, const ir::Block& block, const Initial& initial);
void exit_scope(Emitter& em, const ir::Block& block);

// The constants' environment: each slot a cell holding one constant's value.
void build_constants(Emitter& em);
void load_env(Emitter& em);
void load_binding(Emitter& em, ir::BindingId binding);
void store_binding(Emitter& em, ir::BindingId binding, const std::function<void()>& value);
// The local that holds the cell of a captured binding in scope.
std::uint32_t env_of(Emitter& em, ir::BindingId binding);
void make_cell(Emitter& em, ir::BindingId binding, const std::function<void()>& value);
// Evaluating it twice, or later than its turn, gives the same value.
bool is_stable(const Emitter& em, const ir::Expr& expr);

}  // namespace nrx_backend::lower
