// The lowering in order: the names of the whole document, the loop analyses
// of the entry function, then each function's code, the helpers it calls and
// the adapters it makes.
#include "compilers/backend/lower.hpp"

#include <algorithm>
#include <functional>

#include "compilers/backend/helpers.hpp"
#include "compilers/backend/lower_jumps.hpp"
#include "compilers/backend/lower_loops.hpp"
#include "compilers/backend/lower_state.hpp"
#include "compilers/backend/lower_stmt.hpp"
#include "engine/ir/validate.hpp"

namespace nrx_backend::lower {
namespace {

void check_size(Noted& noted, const nrx_ir::Function& function, const Span& span) {
  if (function.local_count > nrx_ir::validate::kMaxLocals) {
    note(noted, span, message::too_many_locals, function.local_count, nrx_ir::validate::kMaxLocals);
  }
  if (function.instructions.size() > nrx_ir::validate::kMaxInstructions) {
    note(noted, span, message::too_many_instructions, function.instructions.size(), nrx_ir::validate::kMaxInstructions);
  }
}

// The engine applies a default only to a missing argument; one that also
// applies to an undefined argument is checked here.
void defaults_when_undefined(Emitter& em) {
  const ir::Function& def = *em.fn.def;
  for (std::uint32_t i = 0; i < def.params.size(); ++i) {
    if (!def.params[i].default_value) continue;
    Label given = label(em);
    emit(em, I::LoadLocal{em.fn.param_base() + i});
    load_undefined(em);
    emit(em, I::StrictEq{});
    jump(em, I::JumpIfFalse{0}, given);
    load_const(em, *def.params[i].default_value);
    emit(em, I::StoreLocal{em.fn.param_base() + i});
    bind(em, given);
  }
}

// The function's body, with its parameters and the constants' environment in
// place, then the artifact's function.
nrx_ir::Function emit_function(Emitter& em, FunctionFacts& facts) {
  const ir::Function& def = *em.fn.def;
  FuncInfo& fn = em.fn;
  Where where(em, def.span);
  em.next_local = fn.param_base() + static_cast<std::uint32_t>(def.params.size());
  for (std::uint32_t i = 0; i < def.params.size(); ++i) em.locals[def.params[i].binding] = fn.param_base() + i;
  Names& names = em.program.names();
  std::optional<ir::BindingId> env;
  if (names.has_env() && fn.parent == nullptr) env = names.env_binding.at(&fn);
  if (fn.hidden_env) em.locals[*env] = 0;
  if (em.program.document().default_when_undefined) defaults_when_undefined(em);
  auto build = [&em] { build_constants(em); };
  auto first_value = [&](ir::BindingId binding) -> std::function<void()> {
    if (binding == env) {
      if (fn.hidden_env) return [&em] { emit(em, I::LoadLocal{0}); };
      return build;
    }
    auto param = std::ranges::find(def.params, binding, &ir::Param::binding);
    if (param == def.params.end()) return nullptr;
    std::uint32_t local = fn.param_base() + static_cast<std::uint32_t>(param - def.params.begin());
    return [&em, local] { emit(em, I::LoadLocal{local}); };
  };
  block(em, def.body, first_value, [&] {
    if (env && !fn.hidden_env && !names.bindings.at(*env).captured) store_binding(em, *env, build);
  });
  if (em.reachable) {
    // Return takes undefined from an empty stack, but the stack is shared
    // with the caller: always push the value.
    load_undefined(em);
    emit(em, I::Return{});
  }
  for (const LabelState& state : em.labels) {
    if (!state.fixups.empty() && !state.at) refuse(em.span, message::invalid_artifact, "unbound label");
  }
  nrx_ir::Function out;
  out.id = fn.id;
  out.name = def.name;
  out.param_count = static_cast<std::uint32_t>(def.params.size());
  out.local_count = std::max(em.next_local, fn.param_base() + out.param_count);
  out.param_defaults = param_defaults(em.program.noted(), def);
  if (fn.hidden_env) {
    ++out.param_count;
    if (!out.param_defaults.empty()) out.param_defaults.insert(out.param_defaults.begin(), std::nullopt);
  }
  out.instructions = std::move(em.code);
  out.spans = std::move(em.spans);
  facts.bounded_loops = std::move(em.bounded);
  facts.finally_loops = std::move(em.finally_loops);
  facts.loops = std::move(em.loops);
  facts.sites = std::move(em.sites);
  return out;
}

}  // namespace

Lowered Program::run() {
  std::size_t entries = std::ranges::count_if(document_.functions, [](const auto& f) { return f.entry; });
  if (entries != 1) refuse_ir(std::nullopt, message::entry_count, entries);
  const ir::Function& entry = *std::ranges::find_if(document_.functions, [](const auto& f) { return f.entry; });
  check_effects_in_loops(noted_, entry);
  Lowered out;
  // Adapters for function_ref are added while emitting, after every named function.
  for (std::size_t id = 0; id < names_.functions.size(); ++id) {
    FuncInfo& info = *names_.functions[id];
    check_text(noted_, info.def->name, info.def->span);
    FunctionFacts facts;
    facts.entry = info.parent == nullptr && info.def->entry;
    facts.closure = info.closure();
    Emitter em(*this, info);
    nrx_ir::Function function = emit_function(em, facts);
    check_size(noted_, function, info.def->span);
    out.program.functions.push_back(std::move(function));
    out.facts.push_back(std::move(facts));
  }
  for (ir::BuiltinName name : names_.helpers) {
    out.program.functions.push_back(helper(name, static_cast<FuncId>(out.program.functions.size())));
    out.facts.push_back(FunctionFacts{});
  }
  for (const auto& [target, id] : adapters_) {
    out.program.functions.push_back(adapter(*target, id));
    FunctionFacts facts;
    facts.closure = true;
    out.facts.push_back(std::move(facts));
  }
  if (out.program.functions.size() > nrx_ir::validate::kMaxFunctions) {
    note(noted_, std::nullopt, message::too_many_functions, out.program.functions.size(), nrx_ir::validate::kMaxFunctions);
  }
  for (const auto& [id, info] : names_.top_level) {
    if (info->def->entry) out.program.entry = info->id;
  }
  out.refusals = std::move(noted_);
  return out;
}

FuncId Program::adapter_for(const FuncInfo& target) {
  for (const auto& [known, id] : adapters_) {
    if (known == &target) return id;
  }
  FuncId id = static_cast<FuncId>(names_.functions.size() + names_.helpers.size() + adapters_.size());
  adapters_.emplace_back(&target, id);
  return id;
}

// A helper is a document of its own, lowered alone; it calls nothing, so
// only its id changes. Its code has no place in the user's source.
nrx_ir::Function Program::helper(ir::BuiltinName name, FuncId id) {
  auto read = read_ir(helpers::document(name, document_.semantics));
  if (!read) refuse(std::nullopt, message::internal, read.error().display());
  Lowered lowered = lower(*read);
  nrx_ir::Function out = std::move(lowered.program.functions.front());
  out.id = id;
  out.spans.assign(out.instructions.size(), std::nullopt);
  return out;
}

// A closure that passes its arguments on to a top-level function.
nrx_ir::Function Program::adapter(const FuncInfo& target, FuncId id) {
  const ir::Function& def = *target.def;
  nrx_ir::Function out;
  out.id = id;
  out.name = def.name;
  out.param_count = static_cast<std::uint32_t>(def.params.size());
  out.local_count = out.param_count + 1;
  out.param_defaults = param_defaults(noted_, def);
  // Its environment is the constants' one, which the target takes first.
  std::uint32_t first = target.hidden_env ? 0 : 1;
  for (std::uint32_t i = first; i <= out.param_count; ++i) out.instructions.push_back({I::LoadLocal{i}});
  out.instructions.push_back({I::Call{target.id, out.param_count + 1 - first}});
  out.instructions.push_back({I::Return{}});
  std::optional<nrx_ir::SourceSpan> span;
  if (def.span) {
    span = nrx_ir::SourceSpan{document_.file, def.span->start_line, def.span->start_column, def.span->end_line,
                              def.span->end_column};
  }
  out.spans.assign(out.instructions.size(), span);
  return out;
}

Lowered lower(const ir::Document& document, const YieldPlan& plan) {
  Program program(document, plan);
  return program.run();
}

}  // namespace nrx_backend::lower
