/*
 * Builds Names by walking the document twice with one Walk. The first pass registers constants,
 * functions, nested closures, declarations and the built-ins used. The second pass resolves each
 * binding reference against what the first pass found. Between the passes, Walk fixes the helper
 * list and, if the constants' environment has any slot, gives each top-level function a binding
 * for that environment. Both passes number nodes with the same position counter, so a binding's
 * declared_at from the first pass can be compared with its first_use from the second.
 */
#include "compilers/backend/lower_names.hpp"

#include <algorithm>
#include <set>

#include "compilers/backend/builtins.hpp"
#include "compilers/backend/ir_walk.hpp"
#include "compilers/backend/limits.hpp"
#include "compilers/backend/lower_checks.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/refusal.hpp"

namespace nrx_backend::lower {
namespace {

// Two walks over the document: the first finds every declaration and
// function, the second every use, so a use may come before its declaration.
class Walk {
 public:
  // lang_ is fixed once from the document's semantics, and check_builtin and the digits checks
  // test each built-in against it.
  Walk(Names& names, const ir::Document& document)
      : names_(names), document_(document), lang_(builtins::lang_of(document.semantics)) {}

  // The order matters: helpers depend on the built-ins that only the declaring pass records,
  // has_env depends on both constant slots and the digits slot, and the use pass looks up the
  // environment bindings.
  void run() {
    for (const ir::Constant& constant : document_.constants) add_constant(constant);
    for (const ir::Function& function : document_.functions) {
      FuncInfo& info = add_function(function, nullptr);
      // Top-level functions are keyed by their document id, and a second function with the same id
      // is refused.
      if (!names_.top_level.emplace(function.id, &info).second) {
        refuse_ir(function.span, message::duplicate_function, function.id);
      }
    }
    // The declaring pass: by_def already holds every top-level function, and a nested one is added
    // when its FunctionExpr is met.
    for (declaring_ = true; const auto& function : document_.functions) walk_function(*names_.by_def.at(&function));
    add_helpers();
    if (names_.has_env()) add_env_bindings();
    // position_ restarts at 0 so the use pass numbers each node as the declaring pass did; a use
    // at position 12 of a binding declared at 20 reads as a use before its declaration.
    for (declaring_ = false, position_ = 0; const auto& function : document_.functions) {
      walk_function(*names_.by_def.at(&function));
    }
    // Making a closure uses every binding of this function that it captures.
    for (const auto& function : names_.functions) {
      for (ir::BindingId binding : function->captures) {
        BindingInfo& info = names_.bindings.at(binding);
        // Deeper closures reach the owner through an intermediate closure that also captures the
        // binding, so only the creation inside the owner itself counts.
        if (info.owner == function->parent) info.first_use = std::min(info.first_use, function->created_at);
      }
    }
    // A hoisted cell exists from the entry of its block. Environment bindings have declared_at 0,
    // so they are never hoisted.
    for (auto& [binding, info] : names_.bindings) info.hoisted = info.captured && info.first_use < info.declared_at;
  }

 private:
  // Ids follow creation order, so each id is an index into functions; the unique_ptr keeps the
  // returned reference valid as the vector grows.
  FuncInfo& add_function(const ir::Function& def, FuncInfo* parent) {
    auto info = std::make_unique<FuncInfo>();
    info->def = &def;
    info->id = static_cast<nrx_ir::FuncId>(names_.functions.size());
    info->parent = parent;
    names_.by_def[&def] = info.get();
    names_.functions.push_back(std::move(info));
    return *names_.functions.back();
  }

  // Statements, expressions, functions and constant values each hold one Depth while they are
  // walked, which bounds nesting at kMaxNodeDepth.
  struct Depth {
    Walk& walk;
    Depth(Walk& w, const Span& span) : walk(w) {
      if (++walk.depth_ > kMaxNodeDepth) refuse_ir(span, message::too_deep, kMaxNodeDepth);
    }
    ~Depth() { --walk.depth_; }
  };

  // The block that declarations without a scope of their own join, while
  // it lives.
  struct InScope {
    Walk& walk;
    const ir::Block* saved;
    InScope(Walk& w, const ir::Block* scope) : walk(w), saved(w.scope_) { walk.scope_ = scope; }
    ~InScope() { walk.scope_ = saved; }
  };

  void add_constant(const ir::Constant& constant) {
    if (!constant.value) refuse_ir(constant.span, message::missing_member, "value");
    check_constant_value(*constant.value, constant.span);
    // Constants share the binding map with declarations, so a later declaration that reuses a
    // constant's id is refused as declared twice.
    if (!names_.bindings.emplace(constant.binding, BindingInfo{}).second) {
      refuse_ir(constant.span, message::declared_twice, constant.binding);
    }
    // max_binding_ tracks the highest id seen, so the environment bindings added after the
    // declaring pass get fresh ids.
    max_binding_ = std::max(max_binding_, constant.binding);
    ConstantInfo info;
    // A bare Const is loaded inline where it is read; any other value takes the next environment
    // slot. For example, the third such constant gets slot 2.
    if (auto* plain = std::get_if<ir::Const>(&constant.value->node)) {
      info.value = plain->value;
    } else {
      info.slot = static_cast<std::uint32_t>(names_.env_values.size());
      names_.env_values.push_back(&constant);
    }
    names_.constants.emplace(constant.binding, std::move(info));
  }

  // Plain values only: constants, arrays, objects, arithmetic, and reads of
  // earlier constants.
  void check_constant_value(const ir::Expr& expr, const Span& outer) {
    Span span = expr.span ? expr.span : outer;
    Depth depth(*this, span);
    using ir::BinaryOp;
    bool allowed = std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, ir::Const> || std::is_same_v<T, ir::ObjectLit> ||
                        std::is_same_v<T, ir::ArrayLit> || std::is_same_v<T, ir::Unary>) {
            return true;
          } else if constexpr (std::is_same_v<T, ir::Binary>) {
            // This relies on BinaryOp's order: operators up to FloorDiv are arithmetic, and
            // anything after is refused as a comparison.
            return node.op <= BinaryOp::FloorDiv;
          } else if constexpr (std::is_same_v<T, ir::BindingRef>) {
            auto earlier = names_.constants.find(node.binding);
            // Constants are added in document order, so only earlier ones are present; a reference
            // to a later constant, or to itself, is refused.
            if (earlier == names_.constants.end()) refuse_ir(span, message::constant_later, node.binding);
            // build_constants keeps a constant marked here in a local, so later values can read it
            // before the environment exists.
            earlier->second.read_by_later = true;
            return true;
          } else {
            return false;
          }
        },
        expr.node);
    if (!allowed) {
      auto* binary = std::get_if<ir::Binary>(&expr.node);
      refuse_ir(span, message::constant_kind, binary ? "binary comparison" : kind_name(expr));
    }
    ir::each_operand(expr, [&](const ir::ExprPtr& operand) {
      if (!operand) refuse_ir(span, message::missing_member, "operand");
      check_constant_value(*operand, span);
    });
  }

  void add_helpers() {
    // In the enum's order, which is that of the table of built-ins.
    for (ir::BuiltinName name : used_helpers_) {
      names_.helpers.push_back(name);
      // Only the first helper that needs digits in this language reserves the slot; its null entry
      // makes build_constants put the table of digit strings there.
      if (builtins::of(name).digits.has(lang_) && !names_.digits_slot) {
        names_.digits_slot = static_cast<std::uint32_t>(names_.env_values.size());
        names_.env_values.push_back(nullptr);
      }
    }
  }

  // Each top-level function gets a binding for the constants' environment,
  // declared first in its body: the entry builds it, the others take it as
  // their hidden first argument, and nested functions capture it.
  void add_env_bindings() {
    for (const ir::Function& function : document_.functions) {
      FuncInfo& info = *names_.by_def.at(&function);
      ir::BindingId binding = ++max_binding_;
      names_.bindings.emplace(binding, BindingInfo{&info, &function.body, false, false, 0});
      auto& declared = names_.scopes[&function.body].declared;
      // Placed at the front so enter_scope gives it a local before any other binding of the body.
      declared.insert(declared.begin(), binding);
      names_.env_binding.emplace(&info, binding);
      info.hidden_env = !function.entry;
    }
  }

  void use_env(const Span& span) {
    // A nested function refers to its top-level function's binding, so use() turns it into a
    // capture through each enclosing closure.
    if (!declaring_ && names_.has_env()) use(names_.env_binding.at(&names_.top_of(*function_)), span);
  }

  void check_builtin(const ir::Builtin& node, const Span& span) {
    const builtins::Builtin& builtin = builtins::of(node.name);
    if (!builtin.exists.has(lang_)) refuse_ir(span, message::builtin_semantics, builtin.word, document_.semantics);
    if (node.args.size() != builtin.arity) {
      refuse_ir(span, message::builtin_arity, builtin.word, builtin.arity, builtin.arity == 1 ? "argument" : "arguments",
                node.args.size());
    }
    used_helpers_.insert(node.name);
  }

  void declare(ir::BindingId binding, const ir::Block* scope, const Span& span) {
    // Declarations are recorded only in the first pass, with the position at which they appear.
    if (!declaring_) return;
    max_binding_ = std::max(max_binding_, binding);
    if (!names_.bindings.emplace(binding, BindingInfo{function_, scope, false, false, position_}).second) {
      refuse_ir(span, message::declared_twice, binding);
    }
    names_.scopes[scope].declared.push_back(binding);
  }

  void use(ir::BindingId binding, const Span& span) {
    if (declaring_) return;
    auto found = names_.bindings.find(binding);
    if (found == names_.bindings.end()) refuse_ir(span, message::undeclared, binding);
    // A plain constant needs nothing at run time; a constant held in the environment needs the
    // environment binding.
    if (auto constant = names_.constants.find(binding); constant != names_.constants.end()) {
      if (!constant->second.value) use_env(span);
      return;
    }
    BindingInfo& info = found->second;
    if (info.owner == function_) {
      info.first_use = std::min(info.first_use, position_);
      return;
    }
    info.captured = true;
    // Each function from the current one up to, but not including, the owner gets a slot, in
    // first-use order. For example, x declared in A and used in C, which is nested in B inside A,
    // gives B and C a slot each. Reaching null means no enclosing function declares the binding.
    for (FuncInfo* f = function_; f != info.owner; f = f->parent) {
      if (f == nullptr) refuse_ir(span, message::undeclared, binding);
      if (f->capture_slot.emplace(binding, static_cast<std::uint32_t>(f->captures.size())).second) {
        f->captures.push_back(binding);
      }
    }
  }

  void walk_function(FuncInfo& info) {
    FuncInfo* outer = function_;
    function_ = &info;
    Depth depth(*this, info.def->span);
    // Parameters join the body's scope ahead of the body's own declarations.
    for (const ir::Param& param : info.def->params) declare(param.binding, &info.def->body, info.def->span);
    walk_block(info.def->body, info.def->span);
    function_ = outer;
  }

  void walk_block(const ir::Block& block, const Span& span) {
    InScope in(*this, &block);
    for (const ir::Stmt& stmt : block) walk(stmt, stmt.span ? stmt.span : span);
  }

  void walk(const ir::Stmt& stmt, const Span& span) {
    Depth depth(*this, span);
    ++position_;
    if (auto* assign = std::get_if<ir::Assign>(&stmt.node); assign && assign->target) {
      auto* ref = std::get_if<ir::BindingRef>(&assign->target->node);
      // Assigning to a constant is refused in both passes.
      if (ref && names_.constants.contains(ref->binding)) {
        refuse_ir(assign->target->span ? assign->target->span : span, message::constant_assigned, ref->binding);
      }
    }
    Children children{*this, span};
    ir::each_child(stmt, children);
  }

  struct Children : ir::ChildVisitor {
    Walk& walk;
    const Span& span;
    Children(Walk& w, const Span& s) : walk(w), span(s) {}
    void expr(const ir::ExprPtr& e) { walk.walk(e, span); }
    void block(const ir::Block& b) { walk.walk_block(b, span); }
    void declare(ir::BindingId binding, const ir::Block* scope) {
      // A declaration without a scope of its own joins the block set by the innermost InScope.
      walk.declare(binding, scope ? scope : walk.scope_, span);
    }
    void assign_binding(ir::BindingId binding) {
      if (walk.names_.constants.contains(binding)) refuse_ir(span, message::constant_assigned, binding);
      walk.use(binding, span);
    }
    template <class Rest>
    void loop(const ir::Stmt& stmt, Rest&& rest) {
      // A while's test, update and body see its init's bindings.
      auto* loop = std::get_if<ir::While>(&stmt.node);
      // Other kinds of loop leave the enclosing block as the scope.
      InScope in(walk, loop ? &loop->init : walk.scope_);
      rest();
    }
  };

  void walk(const ir::ExprPtr& expr, const Span& span) {
    if (expr) walk(*expr, expr->span ? expr->span : span);
  }

  void walk(const ir::Expr& expr, const Span& span) {
    Depth depth(*this, span);
    ++position_;
    if (auto* builtin = std::get_if<ir::Builtin>(&expr.node)) {
      if (declaring_) check_builtin(*builtin, span);
      // Helpers that take digits read the digit table from the constants' environment.
      if (builtins::of(builtin->name).digits.has(lang_)) use_env(span);
    } else if (std::holds_alternative<ir::Call>(expr.node) || std::holds_alternative<ir::FunctionRef>(expr.node)) {
      use_env(span);
    }
    if (auto* ref = std::get_if<ir::BindingRef>(&expr.node)) {
      use(ref->binding, span);
    } else if (auto* nested = std::get_if<ir::FunctionExpr>(&expr.node)) {
      if (!nested->function) refuse_ir(span, message::missing_member, "function");
      FuncInfo& info =
          declaring_ ? add_function(*nested->function, function_) : *names_.by_def.at(nested->function.get());
      // The position is the same in both passes, so created_at is comparable with declared_at.
      info.created_at = position_;
      walk_function(info);
    } else {
      ir::each_operand(expr, [&](const ir::ExprPtr& operand) { walk(operand, span); });
    }
  }

  Names& names_;
  const ir::Document& document_;
  const builtins::Lang lang_;
  // An ordered set, so add_helpers lists the helpers in enum order.
  std::set<ir::BuiltinName> used_helpers_;
  ir::BindingId max_binding_ = 0;
  bool declaring_ = true;
  // Cursors: the function walked (walk_function), the block that takes
  // declarations (InScope), nodes walked so far, the same in both walks, and
  // how deeply they nest (Depth).
  FuncInfo* function_ = nullptr;
  const ir::Block* scope_ = nullptr;
  std::size_t position_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

Names::Names(const ir::Document& document) { Walk(*this, document).run(); }

const FuncInfo& Names::top_of(const FuncInfo& function) const {
  const FuncInfo* f = &function;
  while (f->parent != nullptr) f = f->parent;
  return *f;
}

std::uint32_t Names::helper_index(ir::BuiltinName name) const {
  // A name not among the helpers gives helpers.size().
  return static_cast<std::uint32_t>(std::ranges::find(helpers, name) - helpers.begin());
}

}  // namespace nrx_backend::lower
