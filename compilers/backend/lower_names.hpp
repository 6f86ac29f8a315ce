// Names: which function and block declare each binding, which bindings other
// functions use (captured), and what each nested function must carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "engine/ir/artifact.hpp"

namespace nrx_backend::lower {

struct FuncInfo {
  const ir::Function* def = nullptr;
  nrx_ir::FuncId id = 0;
  FuncInfo* parent = nullptr;  // null for a top-level function
  // Bindings of enclosing functions that this function or one nested in it
  // uses: the slots of its environment, in order of first use.
  std::vector<ir::BindingId> captures;
  std::unordered_map<ir::BindingId, std::uint32_t> capture_slot;
  std::size_t created_at = 0;  // walk position of its closure's creation

  // A top-level function other than the entry takes the environment of
  // the constants as a hidden first argument when the program has any.
  bool hidden_env = false;

  bool closure() const { return parent != nullptr; }
  // Locals before the first parameter: a closure's environment, or the
  // constants' hidden argument.
  std::uint32_t param_base() const { return closure() || hidden_env ? 1 : 0; }
};

// A captured binding lives in a cell, in an environment of one slot held by
// a local of its function. The cell is made where the binding is declared
// (so a loop body's are fresh per iteration), or when its block is entered
// if its function uses it, or makes a closure over it, before that.
struct BindingInfo {
  FuncInfo* owner = nullptr;
  const ir::Block* scope = nullptr;
  bool captured = false;
  bool hoisted = false;
  std::size_t declared_at = 0;                     // walk position
  std::size_t first_use = static_cast<std::size_t>(-1);  // in its own function
};

struct ScopeInfo {
  std::vector<ir::BindingId> declared;  // declaration order
};

// A module-level constant: a plain constant is loaded where it is read; any
// other value lives in a slot of the constants' environment, built once at
// the start of the entry function.
struct ConstantInfo {
  std::optional<nrx_ir::ConstValue> value;
  std::uint32_t slot = 0;
  bool read_by_later = false;  // another constant's value reads it
};

// What the walks over the document found. Throws Refusal for a document
// whose names do not hold together.
struct Names {
  explicit Names(const ir::Document& document);

  std::vector<std::unique_ptr<FuncInfo>> functions;  // index = id
  std::unordered_map<const ir::Function*, FuncInfo*> by_def;
  std::map<std::uint32_t, FuncInfo*> top_level;  // document id
  std::unordered_map<ir::BindingId, BindingInfo> bindings;
  std::unordered_map<const ir::Block*, ScopeInfo> scopes;

  std::unordered_map<ir::BindingId, ConstantInfo> constants;
  // The values of the constants' environment, in slot order; null for the
  // table of digit strings some helpers take.
  std::vector<const ir::Constant*> env_values;
  std::optional<std::uint32_t> digits_slot;
  // Per top-level function: the binding that holds the constants' environment.
  std::unordered_map<const FuncInfo*, ir::BindingId> env_binding;
  std::vector<ir::BuiltinName> helpers;  // used, in a fixed order

  bool has_env() const { return !env_values.empty(); }
  const FuncInfo& top_of(const FuncInfo& function) const;
  std::uint32_t helper_index(ir::BuiltinName name) const;
};

}  // namespace nrx_backend::lower
