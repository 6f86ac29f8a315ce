#include "compilers/backend/lower.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "compilers/backend/helpers.hpp"
#include "compilers/backend/ir_walk.hpp"
#include "compilers/backend/limits.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/refusal.hpp"
#include "base/utf8.hpp"
#include "engine/ir/validate.hpp"

namespace nrx_backend::lower {
namespace {

using nrx_ir::ConstValue;
using nrx_ir::FuncId;
using nrx_ir::Instruction;
using nrx_ir::Pc;
using I = nrx_ir::Instruction;
using Span = std::optional<ir::Span>;

// ---------------------------------------------------------------------------
// Names: which function and block declare each binding, which bindings other
// functions use (captured), and what each nested function must carry.

struct FuncInfo {
  const ir::Function* def = nullptr;
  FuncId id = 0;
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
  std::optional<ConstValue> value;
  std::uint32_t slot = 0;
  bool read_by_later = false;  // another constant's value reads it
};

bool is_durable(const ir::Expr& expr) {
  return std::holds_alternative<ir::Effect>(expr.node) || std::holds_alternative<ir::Sleep>(expr.node) ||
         std::holds_alternative<ir::Wait>(expr.node) || std::holds_alternative<ir::Invoke>(expr.node) ||
         std::holds_alternative<ir::Group>(expr.node);
}

const char* kind_name(const ir::Expr& expr) {
  static constexpr const char* names[] = {"constant", "binding", "unary", "binary", "logical", "cond", "object",
                                          "array", "member", "index", "length", "call", "call_value",
                                          "function", "function_ref", "effect", "sleep", "wait", "invoke",
                                          "group", "builtin"};
  static_assert(std::size(names) == std::variant_size_v<ir::Expr::Node>);
  if (auto* group = std::get_if<ir::Group>(&expr.node)) return group->kind == ir::GroupKind::All ? "all" : "any";
  return names[expr.node.index()];
}

void check_text(const std::string& text, const Span& span) {
  if (nrx_base::utf8::is_valid(text)) return;
  // A lone surrogate read from a \u escape is kept as ED A0..BF xx.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (byte(i) == 0xED && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF && (byte(i + 2) & 0xC0) == 0x80) {
      refuse(span, message::lone_surrogate);
    }
  }
  refuse(span, message::not_utf8);
}

void check_string(const std::string& text, const Span& span,
                  fmt::format_string<std::size_t, std::size_t> too_long) {
  check_text(text, span);
  if (text.size() > nrx_ir::validate::kMaxStringLength) {
    refuse(span, too_long, text.size(), std::size_t{nrx_ir::validate::kMaxStringLength});
  }
}

// The artifact's defaults of a function's parameters: its constants, the
// trailing absent ones left out.
std::vector<std::optional<ConstValue>> param_defaults(const ir::Function& def) {
  std::vector<std::optional<ConstValue>> out;
  for (const ir::Param& param : def.params) {
    if (param.default_value) {
      if (auto* text = std::get_if<std::string>(&param.default_value->value)) {
        check_string(*text, def.span, message::string_too_long);
      }
    }
    out.push_back(param.default_value);
  }
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

// Two walks over the document: the first finds every declaration and
// function, the second every use, so a use may come before its declaration.
class Names {
 public:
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

  explicit Names(const ir::Document& document) : document_(document) {
    for (const ir::Constant& constant : document.constants) add_constant(constant);
    for (const ir::Function& function : document.functions) {
      FuncInfo& info = add_function(function, nullptr);
      if (!top_level.emplace(function.id, &info).second) refuse_ir(function.span, message::duplicate_function, function.id);
    }
    for (declaring_ = true; const auto& function : document.functions) walk_function(*by_def.at(&function));
    add_helpers();
    if (!env_values.empty()) add_env_bindings();
    for (declaring_ = false, position_ = 0; const auto& function : document.functions) {
      walk_function(*by_def.at(&function));
    }
    // Making a closure uses every binding of this function that it captures.
    for (const auto& function : functions) {
      for (ir::BindingId binding : function->captures) {
        BindingInfo& info = bindings.at(binding);
        if (info.owner == function->parent) info.first_use = std::min(info.first_use, function->created_at);
      }
    }
    for (auto& [binding, info] : bindings) info.hoisted = info.captured && info.first_use < info.declared_at;
  }

  bool has_env() const { return !env_values.empty(); }

  const FuncInfo& top_of(const FuncInfo& function) const {
    const FuncInfo* f = &function;
    while (f->parent != nullptr) f = f->parent;
    return *f;
  }

  std::uint32_t helper_index(ir::BuiltinName name) const {
    return static_cast<std::uint32_t>(std::ranges::find(helpers, name) - helpers.begin());
  }

 private:
  FuncInfo& add_function(const ir::Function& def, FuncInfo* parent) {
    auto info = std::make_unique<FuncInfo>();
    info->def = &def;
    info->id = static_cast<FuncId>(functions.size());
    info->parent = parent;
    by_def[&def] = info.get();
    functions.push_back(std::move(info));
    return *functions.back();
  }

  struct Depth {
    Names& names;
    Depth(Names& n, const Span& span) : names(n) {
      if (++names.depth_ > kMaxNodeDepth) refuse_ir(span, message::too_deep, kMaxNodeDepth);
    }
    ~Depth() { --names.depth_; }
  };

  void add_constant(const ir::Constant& constant) {
    if (!constant.value) refuse_ir(constant.span, message::missing_member, "value");
    check_constant_value(*constant.value, constant.span);
    if (!bindings.emplace(constant.binding, BindingInfo{}).second) {
      refuse_ir(constant.span, message::declared_twice, constant.binding);
    }
    max_binding_ = std::max(max_binding_, constant.binding);
    ConstantInfo info;
    if (auto* plain = std::get_if<ir::Const>(&constant.value->node)) {
      info.value = plain->value;
    } else {
      info.slot = static_cast<std::uint32_t>(env_values.size());
      env_values.push_back(&constant);
    }
    constants.emplace(constant.binding, std::move(info));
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
            return node.op <= BinaryOp::FloorDiv;
          } else if constexpr (std::is_same_v<T, ir::BindingRef>) {
            auto earlier = constants.find(node.binding);
            if (earlier == constants.end()) refuse_ir(span, message::constant_later, node.binding);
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
    // In the enum's order, which is that of ir::kBuiltinNames.
    for (ir::BuiltinName name : used_helpers_) {
      helpers.push_back(name);
      if (helpers::needs_digits(name, document_.semantics) && !digits_slot) {
        digits_slot = static_cast<std::uint32_t>(env_values.size());
        env_values.push_back(nullptr);
      }
    }
  }

  // Each top-level function gets a binding for the constants' environment,
  // declared first in its body: the entry builds it, the others take it as
  // their hidden first argument, and nested functions capture it.
  void add_env_bindings() {
    for (const ir::Function& function : document_.functions) {
      FuncInfo& info = *by_def.at(&function);
      ir::BindingId binding = ++max_binding_;
      bindings.emplace(binding, BindingInfo{&info, &function.body, false, false, 0});
      auto& declared = scopes[&function.body].declared;
      declared.insert(declared.begin(), binding);
      env_binding.emplace(&info, binding);
      info.hidden_env = !function.entry;
    }
  }

  void use_env(const Span& span) {
    if (!declaring_ && has_env()) use(env_binding.at(&top_of(*function_)), span);
  }

  void check_builtin(const ir::Builtin& node, const Span& span) {
    std::string_view name = helpers::name_of(node.name);
    if (!helpers::exists(node.name, document_.semantics)) {
      refuse_ir(span, message::builtin_semantics, name, document_.semantics);
    }
    if (node.args.size() != helpers::arity(node.name)) {
      std::size_t arity = helpers::arity(node.name);
      refuse_ir(span, message::builtin_arity, name, arity, arity == 1 ? "argument" : "arguments", node.args.size());
    }
    used_helpers_.insert(node.name);
  }

  void declare(ir::BindingId binding, const ir::Block* scope, const Span& span) {
    if (!declaring_) return;
    max_binding_ = std::max(max_binding_, binding);
    if (!bindings.emplace(binding, BindingInfo{function_, scope, false, false, position_}).second) {
      refuse_ir(span, message::declared_twice, binding);
    }
    scopes[scope].declared.push_back(binding);
  }

  void use(ir::BindingId binding, const Span& span) {
    if (declaring_) return;
    auto found = bindings.find(binding);
    if (found == bindings.end()) refuse_ir(span, message::undeclared, binding);
    if (auto constant = constants.find(binding); constant != constants.end()) {
      if (!constant->second.value) use_env(span);
      return;
    }
    BindingInfo& info = found->second;
    if (info.owner == function_) {
      info.first_use = std::min(info.first_use, position_);
      return;
    }
    info.captured = true;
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
    for (const ir::Param& param : info.def->params) declare(param.binding, &info.def->body, info.def->span);
    walk_block(info.def->body, info.def->span);
    function_ = outer;
  }

  void walk_block(const ir::Block& block, const Span& span) {
    const ir::Block* outer = scope_;
    scope_ = &block;
    for (const ir::Stmt& stmt : block) walk(stmt, stmt.span ? stmt.span : span);
    scope_ = outer;
  }

  void walk(const ir::Stmt& stmt, const Span& span) {
    Depth depth(*this, span);
    ++position_;
    if (auto* assign = std::get_if<ir::Assign>(&stmt.node); assign && assign->target) {
      if (auto* ref = std::get_if<ir::BindingRef>(&assign->target->node); ref && constants.contains(ref->binding)) {
        refuse_ir(assign->target->span ? assign->target->span : span, message::constant_assigned, ref->binding);
      }
    }
    Children children{*this, span};
    ir::each_child(stmt, children);
  }

  struct Children : ir::ChildVisitor {
    Names& names;
    const Span& span;
    Children(Names& n, const Span& s) : names(n), span(s) {}
    void expr(const ir::ExprPtr& e) { names.walk(e, span); }
    void block(const ir::Block& b) { names.walk_block(b, span); }
    void declare(ir::BindingId binding, const ir::Block* scope) {
      names.declare(binding, scope ? scope : names.scope_, span);
    }
    void assign_binding(ir::BindingId binding) {
      if (names.constants.contains(binding)) refuse_ir(span, message::constant_assigned, binding);
      names.use(binding, span);
    }
    template <class Rest>
    void loop(const ir::Stmt& stmt, Rest&& rest) {
      // A while's test, update and body see its init's bindings.
      const ir::Block* outer = names.scope_;
      if (auto* loop = std::get_if<ir::While>(&stmt.node)) names.scope_ = &loop->init;
      rest();
      names.scope_ = outer;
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
      if (helpers::needs_digits(builtin->name, document_.semantics)) use_env(span);
    } else if (std::holds_alternative<ir::Call>(expr.node) || std::holds_alternative<ir::FunctionRef>(expr.node)) {
      use_env(span);
    }
    if (auto* ref = std::get_if<ir::BindingRef>(&expr.node)) {
      use(ref->binding, span);
    } else if (auto* nested = std::get_if<ir::FunctionExpr>(&expr.node)) {
      if (!nested->function) refuse_ir(span, message::missing_member, "function");
      FuncInfo& info = declaring_ ? add_function(*nested->function, function_) : *by_def.at(nested->function.get());
      info.created_at = position_;
      const ir::Block* outer = scope_;
      walk_function(info);
      scope_ = outer;
    } else {
      ir::each_operand(expr, [&](const ir::ExprPtr& operand) { walk(operand, span); });
    }
  }

  const ir::Document& document_;
  std::set<ir::BuiltinName> used_helpers_;
  ir::BindingId max_binding_ = 0;
  bool declaring_ = true;
  FuncInfo* function_ = nullptr;
  const ir::Block* scope_ = nullptr;
  std::size_t position_ = 0;  // nodes walked so far: the same in both walks
  std::size_t depth_ = 0;
};

// ---------------------------------------------------------------------------
// An effect key runs once per execution with one input: an effect in a loop
// of the entry function whose input reads a binding the loop changes would
// fail on its second pass with "input mismatch".

// The bindings a loop declares or assigns, and those whose array or object
// it changes (a push, a member or index assignment). Nested functions are
// not looked into.
class LoopChanges {
 public:
  std::set<ir::BindingId> bindings;

  void block(const ir::Block& body) {
    for (const ir::Stmt& stmt : body) statement(stmt);
  }

 private:
  void root(const ir::ExprPtr& target) {
    const ir::Expr* at = target.get();
    while (at != nullptr) {
      if (auto* ref = std::get_if<ir::BindingRef>(&at->node)) {
        bindings.insert(ref->binding);
        return;
      }
      if (auto* member = std::get_if<ir::Member>(&at->node)) {
        at = member->object.get();
      } else if (auto* index = std::get_if<ir::Index>(&at->node)) {
        at = index->object.get();
      } else {
        return;
      }
    }
  }

  void statement(const ir::Stmt& stmt) {
    if (auto* assign = std::get_if<ir::Assign>(&stmt.node)) root(assign->target);
    if (auto* push = std::get_if<ir::Push>(&stmt.node)) root(push->array);
    Children children{*this};
    ir::each_child(stmt, children);
  }

  struct Children : ir::ChildVisitor {
    LoopChanges& changes;
    explicit Children(LoopChanges& c) : changes(c) {}
    void block(const ir::Block& body) { changes.block(body); }
    void declare(ir::BindingId binding, const ir::Block*) { changes.bindings.insert(binding); }
    void assign_binding(ir::BindingId binding) { changes.bindings.insert(binding); }
  };
};

class EffectsInLoops {
 public:
  void block(const ir::Block& body, const Span& span) {
    for (const ir::Stmt& stmt : body) statement(stmt, stmt.span ? stmt.span : span);
  }

 private:
  void statement(const ir::Stmt& stmt, const Span& span) {
    Children children{*this, span};
    ir::each_child(stmt, children);
  }

  struct Children : ir::ChildVisitor {
    EffectsInLoops& walk;
    const Span& span;
    Children(EffectsInLoops& w, const Span& s) : walk(w), span(s) {}
    void expr(const ir::ExprPtr& e) { walk.expr(e, span); }
    void block(const ir::Block& body) { walk.block(body, span); }
    // The loop's test and update see its changes too.
    template <class Rest>
    void loop(const ir::Stmt& stmt, Rest&& rest) {
      LoopChanges& changes = walk.changed_.emplace_back();
      if (auto* loop = std::get_if<ir::While>(&stmt.node)) {
        changes.block(loop->init);
        changes.block(loop->update);
        changes.block(loop->body);
      } else if (auto* loop = std::get_if<ir::ForEach>(&stmt.node)) {
        changes.bindings.insert(loop->binding);
        changes.block(loop->body);
      }
      rest();
      walk.changed_.pop_back();
    }
  };

  void expr(const ir::ExprPtr& e, const Span& outer) {
    if (!e) return;
    Span span = e->span ? e->span : outer;
    if (auto* effect = std::get_if<ir::Effect>(&e->node); effect && effect->input && changes(*effect->input)) {
      const auto* key = effect->key ? std::get_if<ir::Const>(&effect->key->node) : nullptr;
      const auto* text = key ? std::get_if<std::string>(&key->value.value) : nullptr;
      refuse(span, message::effect_in_loop, text ? fmt::format("`{}`", *text) : std::string("this effect"));
    }
    ir::each_operand(*e, [&](const ir::ExprPtr& operand) { expr(operand, span); });
  }

  // Whether the expression reads a binding that an enclosing loop changes.
  bool changes(const ir::Expr& e) const {
    if (auto* ref = std::get_if<ir::BindingRef>(&e.node)) {
      return std::ranges::any_of(changed_, [&](const LoopChanges& loop) { return loop.bindings.contains(ref->binding); });
    }
    bool found = false;
    ir::each_operand(e, [&](const ir::ExprPtr& operand) { found = found || (operand && changes(*operand)); });
    return found;
  }

  std::vector<LoopChanges> changed_;
};

// ---------------------------------------------------------------------------
// Emission of one function.

struct Label {
  std::size_t id;
};

enum class RegionKind : std::uint8_t { ForEachGuard, TryBody, CatchBody };

// Where a break, continue or return that leaves try blocks or loops goes:
// each region it leaves has a funnel (its closing PopTry and clean-up) that
// then dispatches on the completion local to the next funnel or the target.
struct Destination {
  std::uint32_t code;
  Label next;           // the next funnel out
  bool final = false;   // next is the target itself
  bool is_return = false;
  Label target;         // for a final break or continue
};

struct Context {
  bool loop = false;
  // A loop:
  std::optional<std::string> label;
  Label break_to{0};
  Label continue_to{0};
  // A region: code that must run (PopTry, UnwatchIter, a finally) on the way out.
  RegionKind region = RegionKind::TryBody;
  Label funnel{0};
  const ir::Block* finally = nullptr;
  std::vector<Destination> leaving;

  static Context loop_of(const std::optional<std::string>& label, Label break_to, Label continue_to) {
    Context c;
    c.loop = true;
    c.label = label;
    c.break_to = break_to;
    c.continue_to = continue_to;
    return c;
  }
  static Context region_of(RegionKind kind, Label funnel, const ir::Block* finally = nullptr) {
    Context c;
    c.region = kind;
    c.funnel = funnel;
    c.finally = finally;
    return c;
  }
};

class Program;

class Emitter {
 public:
  Emitter(Program& program, FuncInfo& function);
  nrx_ir::Function run(FunctionFacts& facts);

 private:
  // Yields of the back end's own: only in the entry function, never between
  // a Fork and its join, nor in a finally (its one copy also runs on the way
  // to a rethrow).
  struct NoYield {
    Emitter& e;
    bool saved;
    explicit NoYield(Emitter& emitter) : e(emitter), saved(emitter.may_yield_) { e.may_yield_ = false; }
    ~NoYield() { e.may_yield_ = saved; }
  };
  std::optional<std::size_t> open_site(const void* node);
  void close_site(std::optional<std::size_t> site);
  void yield_here();
  std::optional<Chunk> chunk_of(const ir::Stmt& stmt) const;
  void record_loop(LoopSite site);

  // Code and labels.
  Pc pc() const { return static_cast<Pc>(code_.size()); }
  void emit(I::Operands operands);
  Label label() {
    labels_.emplace_back();
    return Label{labels_.size() - 1};
  }
  void bind(Label l);
  void jump(I::Operands operands, Label target);  // Jump, JumpIfTrue, JumpIfFalse, PushTry, Fork
  void load_const(ConstValue value);
  void load_undefined() { emit(I::LoadConst{ConstValue{ConstValue::Undefined{}}}); }
  bool reachable() const { return reachable_; }

  // Locals.
  std::uint32_t new_local() {
    if (!free_.empty()) {
      std::uint32_t local = free_.back();
      free_.pop_back();
      return local;
    }
    return next_local_++;
  }
  void free_local(std::uint32_t local) { free_.push_back(local); }
  struct Temp {
    Emitter& e;
    std::uint32_t local;
    explicit Temp(Emitter& emitter) : e(emitter), local(emitter.new_local()) {}
    ~Temp() { e.free_local(local); }
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
  };
  std::uint32_t completion_local() {
    if (!completion_) completion_ = next_local_++;
    return *completion_;
  }
  std::uint32_t return_local() {
    if (!returned_) returned_ = next_local_++;
    return *returned_;
  }

  // Scopes and bindings.
  // What pushes the first value of a binding that arrives with its block
  // (a parameter, a loop variable, a caught value); empty for the others.
  using Initial = std::function<std::function<void()>(ir::BindingId)>;
  void enter_scope(const ir::Block& block, const Initial& initial);
  void exit_scope(const ir::Block& block);
  void load_binding(ir::BindingId binding);
  void build_constants();
  void load_env();
  void store_binding(ir::BindingId binding, const std::function<void()>& value);
  std::uint32_t env_of(ir::BindingId binding);
  void make_cell(ir::BindingId binding, const std::function<void()>& value);
  bool is_plain_local(const ir::Expr& expr) const;
  bool is_stable(const ir::Expr& expr) const;

  // Statements.
  void block(const ir::Block& body, const Initial& initial = {},
             const std::function<void()>& prologue = {});
  void statement(const ir::Stmt& stmt);
  const ir::ExprPtr& required(const ir::ExprPtr& expr, std::string_view member);
  void assign(const ir::Assign& node);
  void if_statement(const ir::If& node);
  void while_statement(const ir::Stmt& stmt, const ir::While& node);
  void for_each(const ir::Stmt& stmt, const ir::ForEach& node);
  void for_each_chunked(const ir::Stmt& stmt, const ir::ForEach& node, const Chunk& chunk);
  void loop_body(const ir::ForEach& node, const std::function<void()>& element);
  void try_statement(const ir::Try& node);
  void leave(const ir::Stmt& stmt);
  std::uint32_t destination_code(std::optional<std::size_t> loop, bool is_break);
  void dispatch(Context& region);
  void leave_watched_loop(Label exit, Label guard, Label after);

  // Expressions.
  void expr(const ir::Expr& e);
  void arguments(const std::vector<ir::ExprPtr>& args);
  void logical(const ir::Logical& node);
  void branch(const ir::Expr& e, bool when, Label target);
  void binary_op(ir::BinaryOp op);
  void closure(const ir::Function& def);
  void durable(const ir::Expr& e);
  void group(const ir::Group& node);
  void check_durable_allowed(const ir::Expr& e);
  FuncInfo& callee(std::uint32_t document_id);

  // The span of the innermost node being emitted; Names has already bounded
  // how deeply nodes nest.
  struct Where {
    Emitter& e;
    Span saved;
    Where(Emitter& emitter, const Span& span) : e(emitter), saved(emitter.span_) {
      if (span) e.span_ = span;
    }
    ~Where() { e.span_ = saved; }
  };

  Program& program_;
  FuncInfo& fn_;
  std::vector<Instruction> code_;
  std::vector<std::optional<nrx_ir::SourceSpan>> spans_;
  struct LabelState {
    std::optional<Pc> at;
    std::vector<Pc> fixups;
  };
  std::vector<LabelState> labels_;
  std::vector<Context> contexts_;
  std::unordered_map<ir::BindingId, std::uint32_t> envs_;  // captured bindings in scope
  std::unordered_map<ir::BindingId, std::uint32_t> locals_;
  std::map<ir::BindingId, std::uint32_t> building_;  // constants read while the environment is built
  std::vector<std::uint32_t> free_;
  std::uint32_t next_local_ = 0;
  std::optional<std::uint32_t> completion_;
  std::optional<std::uint32_t> returned_;
  std::uint32_t next_code_ = 1;
  std::map<std::pair<std::int64_t, bool>, std::uint32_t> codes_;
  std::vector<BoundedLoop> bounded_;
  std::vector<LoopSite> loops_;
  std::vector<Site> sites_;
  bool may_yield_ = false;
  Span span_;
  bool reachable_ = true;  // false after a return, throw or jump, until a label that is jumped to
};

class Program {
 public:
  Program(const ir::Document& document, const YieldPlan& plan) : document_(document), plan_(plan), names_(document) {}

  Lowered run() {
    std::size_t entries = std::ranges::count_if(document_.functions, [](const auto& f) { return f.entry; });
    if (entries != 1) refuse_ir(std::nullopt, message::entry_count, entries);
    const ir::Function& entry = *std::ranges::find_if(document_.functions, [](const auto& f) { return f.entry; });
    EffectsInLoops().block(entry.body, entry.span);
    Lowered out;
    // Adapters for function_ref are added while emitting, after every named function.
    for (std::size_t id = 0; id < names_.functions.size(); ++id) {
      FuncInfo& info = *names_.functions[id];
      check_text(info.def->name, info.def->span);
      FunctionFacts facts;
      facts.entry = info.parent == nullptr && info.def->entry;
      facts.closure = info.closure();
      nrx_ir::Function function = Emitter(*this, info).run(facts);
      check_size(function, info.def->span);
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
      refuse(std::nullopt, message::too_many_functions, out.program.functions.size(), nrx_ir::validate::kMaxFunctions);
    }
    for (const auto& [id, info] : names_.top_level) {
      if (info->def->entry) out.program.entry = info->id;
    }
    return out;
  }

  const ir::Document& document() const { return document_; }
  const YieldPlan& plan() const { return plan_; }
  Names& names() { return names_; }

  FuncId adapter_for(const FuncInfo& target) {
    for (const auto& [known, id] : adapters_) {
      if (known == &target) return id;
    }
    FuncId id = static_cast<FuncId>(names_.functions.size() + names_.helpers.size() + adapters_.size());
    adapters_.emplace_back(&target, id);
    return id;
  }

  FuncId helper_id(ir::BuiltinName name) const {
    return static_cast<FuncId>(names_.functions.size() + names_.helper_index(name));
  }

 private:
  // A helper is a document of its own, lowered alone; it calls nothing, so
  // only its id changes. Its code has no place in the user's source.
  nrx_ir::Function helper(ir::BuiltinName name, FuncId id) {
    auto read = read_ir(helpers::document(name, document_.semantics));
    if (!read) refuse(std::nullopt, message::internal, read.error().display());
    Lowered lowered = lower(*read);
    nrx_ir::Function out = std::move(lowered.program.functions.front());
    out.id = id;
    out.spans.assign(out.instructions.size(), std::nullopt);
    return out;
  }

  // A closure that passes its arguments on to a top-level function.
  nrx_ir::Function adapter(const FuncInfo& target, FuncId id) {
    const ir::Function& def = *target.def;
    nrx_ir::Function out;
    out.id = id;
    out.name = def.name;
    out.param_count = static_cast<std::uint32_t>(def.params.size());
    out.local_count = out.param_count + 1;
    out.param_defaults = param_defaults(def);
    // Its environment is the constants' one, which the target takes first.
    std::uint32_t first = target.hidden_env ? 0 : 1;
    for (std::uint32_t i = first; i <= out.param_count; ++i) out.instructions.push_back({I::LoadLocal{i}});
    out.instructions.push_back({I::Call{target.id, out.param_count + 1 - first}});
    out.instructions.push_back({I::Return{}});
    std::optional<nrx_ir::SourceSpan> span;
    if (def.span) span = nrx_ir::SourceSpan{document_.file, def.span->start_line, def.span->start_column, def.span->end_line, def.span->end_column};
    out.spans.assign(out.instructions.size(), span);
    return out;
  }

  static void check_size(const nrx_ir::Function& function, const Span& span) {
    if (function.local_count > nrx_ir::validate::kMaxLocals) {
      refuse(span, message::too_many_locals, function.local_count, nrx_ir::validate::kMaxLocals);
    }
    if (function.instructions.size() > nrx_ir::validate::kMaxInstructions) {
      refuse(span, message::too_many_instructions, function.instructions.size(), nrx_ir::validate::kMaxInstructions);
    }
  }

  const ir::Document& document_;
  const YieldPlan& plan_;
  Names names_;
  std::vector<std::pair<const FuncInfo*, FuncId>> adapters_;
};

Emitter::Emitter(Program& program, FuncInfo& function) : program_(program), fn_(function) {}

nrx_ir::Function Emitter::run(FunctionFacts& facts) {
  const ir::Function& def = *fn_.def;
  Where where(*this, def.span);
  may_yield_ = fn_.parent == nullptr && def.entry;
  next_local_ = fn_.param_base() + static_cast<std::uint32_t>(def.params.size());
  for (std::uint32_t i = 0; i < def.params.size(); ++i) locals_[def.params[i].binding] = fn_.param_base() + i;
  Names& names = program_.names();
  std::optional<ir::BindingId> env;
  if (names.has_env() && fn_.parent == nullptr) env = names.env_binding.at(&fn_);
  if (fn_.hidden_env) locals_[*env] = 0;
  // The engine applies a default only to a missing argument; one that also
  // applies to an undefined argument is checked here.
  if (program_.document().default_when_undefined) {
    for (std::uint32_t i = 0; i < def.params.size(); ++i) {
      if (!def.params[i].default_value) continue;
      Label given = label();
      emit(I::LoadLocal{fn_.param_base() + i});
      load_undefined();
      emit(I::StrictEq{});
      jump(I::JumpIfFalse{0}, given);
      load_const(*def.params[i].default_value);
      emit(I::StoreLocal{fn_.param_base() + i});
      bind(given);
    }
  }
  auto build = [this] { build_constants(); };
  auto first_value = [&](ir::BindingId binding) -> std::function<void()> {
    if (binding == env) {
      if (fn_.hidden_env) return [this] { emit(I::LoadLocal{0}); };
      return build;
    }
    auto param = std::ranges::find(def.params, binding, &ir::Param::binding);
    if (param == def.params.end()) return nullptr;
    std::uint32_t local = fn_.param_base() + static_cast<std::uint32_t>(param - def.params.begin());
    return [this, local] { emit(I::LoadLocal{local}); };
  };
  block(def.body, first_value, [&] {
    if (env && !fn_.hidden_env && !names.bindings.at(*env).captured) store_binding(*env, build);
  });
  if (reachable()) {
    // Return takes undefined from an empty stack, but the stack is shared
    // with the caller: always push the value.
    load_undefined();
    emit(I::Return{});
  }
  for (const LabelState& state : labels_) {
    if (!state.fixups.empty() && !state.at) refuse(span_, message::invalid_artifact, "unbound label");
  }
  nrx_ir::Function out;
  out.id = fn_.id;
  out.name = def.name;
  out.param_count = static_cast<std::uint32_t>(def.params.size());
  out.local_count = std::max(next_local_, fn_.param_base() + out.param_count);
  out.param_defaults = param_defaults(def);
  if (fn_.hidden_env) {
    ++out.param_count;
    if (!out.param_defaults.empty()) out.param_defaults.insert(out.param_defaults.begin(), std::nullopt);
  }
  out.instructions = std::move(code_);
  out.spans = std::move(spans_);
  facts.bounded_loops = std::move(bounded_);
  facts.loops = std::move(loops_);
  facts.sites = std::move(sites_);
  return out;
}

// ---------------------------------------------------------------------------
// Code and labels.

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

bool truthy(const ConstValue& value) {
  switch (value.kind()) {
    case ConstValue::Kind::Undefined:
    case ConstValue::Kind::Null: return false;
    case ConstValue::Kind::Bool: return std::get<bool>(value.value);
    case ConstValue::Kind::Number: {
      double n = std::get<double>(value.value);
      return n == n && n != 0;
    }
    case ConstValue::Kind::String: return !std::get<std::string>(value.value).empty();
  }
  return false;
}


void Emitter::emit(I::Operands operands) {
  Instruction instruction{std::move(operands)};
  switch (instruction.opcode()) {
    case nrx_ir::Opcode::Return:
    case nrx_ir::Opcode::Throw:
    case nrx_ir::Opcode::Jump: reachable_ = false; break;
    default: break;
  }
  code_.push_back(std::move(instruction));
  std::optional<nrx_ir::SourceSpan> span;
  if (span_) {
    span = nrx_ir::SourceSpan{program_.document().file, span_->start_line, span_->start_column,
                              span_->end_line, span_->end_column};
  }
  spans_.push_back(std::move(span));
}

void Emitter::bind(Label l) {
  LabelState& state = labels_[l.id];
  state.at = pc();
  for (Pc at : state.fixups) set_target(code_[at], pc());
  if (!state.fixups.empty()) reachable_ = true;
  state.fixups.clear();
}

void Emitter::jump(I::Operands operands, Label target) {
  // Nothing reaches an unconditional jump placed after a return, throw or jump.
  if (std::holds_alternative<I::Jump>(operands) && !reachable_) return;
  LabelState& state = labels_[target.id];
  Pc at = pc();
  emit(std::move(operands));
  if (state.at) {
    set_target(code_[at], *state.at);
  } else {
    state.fixups.push_back(at);
  }
}

void Emitter::load_const(ConstValue value) {
  if (auto* text = std::get_if<std::string>(&value.value)) check_string(*text, span_, message::string_too_long);
  emit(I::LoadConst{std::move(value)});
}

// ---------------------------------------------------------------------------
// Scopes and bindings.

void Emitter::enter_scope(const ir::Block& block, const Initial& initial) {
  Names& names = program_.names();
  auto found = names.scopes.find(&block);
  if (found == names.scopes.end()) return;
  for (ir::BindingId binding : found->second.declared) {
    const BindingInfo& info = names.bindings.at(binding);
    if (!info.captured) {
      if (!locals_.contains(binding)) locals_[binding] = new_local();
      continue;
    }
    envs_[binding] = new_local();
    // Parameters, loop variables and caught values arrive with the block;
    // other cells are made by their declaration unless used before it.
    std::function<void()> value = initial ? initial(binding) : nullptr;
    if (value) {
      make_cell(binding, value);
    } else if (info.hoisted) {
      make_cell(binding, [&] { load_undefined(); });
    }
  }
}

void Emitter::make_cell(ir::BindingId binding, const std::function<void()>& value) {
  value();
  emit(I::NewCell{});
  emit(I::NewEnv{1});
  emit(I::StoreLocal{envs_.at(binding)});
}

void Emitter::exit_scope(const ir::Block& block) {
  Names& names = program_.names();
  auto found = names.scopes.find(&block);
  if (found == names.scopes.end()) return;
  const std::uint32_t first_free = fn_.param_base() + static_cast<std::uint32_t>(fn_.def->params.size());
  for (ir::BindingId binding : found->second.declared) {
    for (auto* held : {&locals_, &envs_}) {
      auto local = held->find(binding);
      if (local == held->end()) continue;
      if (local->second >= first_free) free_local(local->second);
      held->erase(local);
    }
  }
}

std::uint32_t Emitter::env_of(ir::BindingId binding) {
  auto env = envs_.find(binding);
  if (env == envs_.end()) refuse_ir(span_, message::out_of_scope, binding);
  return env->second;
}

// The constants' environment: each slot a cell holding one constant's value.
void Emitter::build_constants() {
  Names& names = program_.names();
  for (const ir::Constant* constant : names.env_values) {
    if (constant == nullptr) {
      emit(I::NewArray{});
      for (char digit = '0'; digit <= '9'; ++digit) {
        load_const(ConstValue{std::string(1, digit)});
        emit(I::ArrayPush{});
      }
    } else {
      Where where(*this, constant->span);
      expr(*constant->value);
      if (names.constants.at(constant->binding).read_by_later) {
        std::uint32_t local = new_local();
        emit(I::StoreLocal{local});
        emit(I::LoadLocal{local});
        building_[constant->binding] = local;
      }
    }
    emit(I::NewCell{});
  }
  emit(I::NewEnv{static_cast<std::uint32_t>(names.env_values.size())});
  for (const auto& [binding, local] : building_) free_local(local);
  building_.clear();
}

void Emitter::load_env() {
  Names& names = program_.names();
  load_binding(names.env_binding.at(&names.top_of(fn_)));
}

void Emitter::load_binding(ir::BindingId binding) {
  if (auto constant = program_.names().constants.find(binding); constant != program_.names().constants.end()) {
    if (constant->second.value) {
      load_const(*constant->second.value);
    } else if (auto building = building_.find(binding); building != building_.end()) {
      emit(I::LoadLocal{building->second});
    } else {
      load_env();
      emit(I::EnvGet{constant->second.slot});
    }
    return;
  }
  const BindingInfo& info = program_.names().bindings.at(binding);
  if (info.owner != &fn_) {
    emit(I::LoadLocal{0});
    emit(I::EnvGet{fn_.capture_slot.at(binding)});
  } else if (info.captured) {
    emit(I::LoadLocal{env_of(binding)});
    emit(I::EnvGet{0});
  } else {
    auto local = locals_.find(binding);
    if (local == locals_.end()) refuse_ir(span_, message::out_of_scope, binding);
    emit(I::LoadLocal{local->second});
  }
}

void Emitter::store_binding(ir::BindingId binding, const std::function<void()>& value) {
  const BindingInfo& info = program_.names().bindings.at(binding);
  if (info.owner != &fn_) {
    emit(I::LoadLocal{0});
    value();
    emit(I::EnvSet{fn_.capture_slot.at(binding)});
  } else if (info.captured) {
    emit(I::LoadLocal{env_of(binding)});
    value();
    emit(I::EnvSet{0});
  } else {
    auto local = locals_.find(binding);
    if (local == locals_.end()) refuse_ir(span_, message::out_of_scope, binding);
    value();
    emit(I::StoreLocal{local->second});
  }
}

bool Emitter::is_plain_local(const ir::Expr& expr) const {
  auto* ref = std::get_if<ir::BindingRef>(&expr.node);
  if (ref == nullptr) return false;
  auto info = program_.names().bindings.find(ref->binding);
  return info != program_.names().bindings.end() && info->second.owner == &fn_ && !info->second.captured;
}

// Evaluating it twice, or later than its turn, gives the same value: no
// other code can change a plain local while an expression is evaluated.
bool Emitter::is_stable(const ir::Expr& expr) const {
  return std::holds_alternative<ir::Const>(expr.node) || is_plain_local(expr);
}

// ---------------------------------------------------------------------------
// Statements.

void Emitter::block(const ir::Block& body, const Initial& initial,
                    const std::function<void()>& prologue) {
  enter_scope(body, initial);
  if (prologue) prologue();
  for (const ir::Stmt& stmt : body) statement(stmt);
  exit_scope(body);
}

void Emitter::statement(const ir::Stmt& stmt) {
  Where where(*this, stmt.span);
  std::optional<std::size_t> site = open_site(&stmt);
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ir::Declare>) {
          const BindingInfo& info = program_.names().bindings.at(node.binding);
          if (info.captured && !info.hoisted) {
            env_of(node.binding);
            make_cell(node.binding, [&] {
              if (node.init) {
                expr(*node.init);
              } else {
                load_undefined();
              }
            });
          } else if (node.init) {
            store_binding(node.binding, [&] { expr(*node.init); });
          } else if (!info.captured && info.scope != &fn_.def->body) {
            // A cell starts undefined, and so does a plain local of the
            // function's body in a new frame; one in an inner block may hold
            // the previous iteration's value.
            store_binding(node.binding, [&] { load_undefined(); });
          }
        } else if constexpr (std::is_same_v<T, ir::Assign>) {
          assign(node);
        } else if constexpr (std::is_same_v<T, ir::ExprStmt>) {
          expr(*required(node.value, "value"));
          emit(I::Pop{});
        } else if constexpr (std::is_same_v<T, ir::Push>) {
          expr(*required(node.array, "array"));
          expr(*required(node.value, "value"));
          emit(I::ArrayPush{});
          emit(I::Pop{});
        } else if constexpr (std::is_same_v<T, ir::If>) {
          if_statement(node);
        } else if constexpr (std::is_same_v<T, ir::While>) {
          while_statement(stmt, node);
        } else if constexpr (std::is_same_v<T, ir::ForEach>) {
          for_each(stmt, node);
        } else if constexpr (std::is_same_v<T, ir::Break> || std::is_same_v<T, ir::Continue> ||
                             std::is_same_v<T, ir::Return>) {
          leave(stmt);
        } else if constexpr (std::is_same_v<T, ir::Throw>) {
          expr(*required(node.value, "value"));
          emit(I::Throw{});
        } else if constexpr (std::is_same_v<T, ir::Try>) {
          try_statement(node);
        } else if constexpr (std::is_same_v<T, ir::BlockStmt>) {
          block(node.body);
        }
      },
      stmt.node);
  close_site(site);
}

const ir::ExprPtr& Emitter::required(const ir::ExprPtr& expr, std::string_view member) {
  if (!expr) refuse_ir(span_, message::missing_member, member);
  return expr;
}

void Emitter::assign(const ir::Assign& node) {
  const ir::Expr& target = *required(node.target, "target");
  const ir::Expr& value = *required(node.value, "value");
  Where where(*this, target.span);
  auto compute = [&] {
    expr(value);
    if (node.op) binary_op(*node.op);
  };
  if (auto* ref = std::get_if<ir::BindingRef>(&target.node)) {
    store_binding(ref->binding, [&] {
      if (node.op) load_binding(ref->binding);
      compute();
    });
  } else if (auto* member = std::get_if<ir::Member>(&target.node)) {
    check_string(member->key, span_, message::key_too_long);
    const ir::Expr& object = *required(member->object, "object");
    if (!node.op) {
      expr(object);
    } else if (is_stable(object)) {
      expr(object);
      expr(object);
      emit(I::GetProp{member->key});
    } else {
      Temp held(*this);
      expr(object);
      emit(I::StoreLocal{held.local});
      emit(I::LoadLocal{held.local});
      emit(I::LoadLocal{held.local});
      emit(I::GetProp{member->key});
    }
    compute();
    emit(I::SetProp{member->key});
    emit(I::Pop{});
  } else if (auto* index = std::get_if<ir::Index>(&target.node)) {
    const ir::Expr& object = *required(index->object, "object");
    const ir::Expr& position = *required(index->index, "index");
    if (!node.op) {
      expr(object);
      expr(position);
    } else {
      // Each part evaluated once, in order, then loaded twice.
      std::optional<Temp> held_object, held_position;
      auto keep = [&](const ir::Expr& part, std::optional<Temp>& held) {
        if (is_stable(part)) return;
        held.emplace(*this);
        expr(part);
        emit(I::StoreLocal{held->local});
      };
      auto reload = [&](const ir::Expr& part, std::optional<Temp>& held) {
        if (held) {
          emit(I::LoadLocal{held->local});
        } else {
          expr(part);
        }
      };
      keep(object, held_object);
      keep(position, held_position);
      reload(object, held_object);
      reload(position, held_position);
      reload(object, held_object);
      reload(position, held_position);
      emit(I::GetIndex{});
    }
    compute();
    emit(I::SetIndex{});
    emit(I::Pop{});
  } else {
    refuse_ir(span_, message::bad_target);
  }
}

void Emitter::if_statement(const ir::If& node) {
  Label otherwise = label();
  branch(*required(node.test, "test"), false, otherwise);
  block(node.then);
  if (node.otherwise.empty()) {
    bind(otherwise);
    return;
  }
  Label end = label();
  jump(I::Jump{0}, end);
  bind(otherwise);
  block(node.otherwise);
  bind(end);
}

void Emitter::while_statement(const ir::Stmt& stmt, const ir::While& node) {
  // The init's bindings belong to the loop: test, update and body see them.
  enter_scope(node.init, {});
  for (const ir::Stmt& init : node.init) statement(init);
  std::optional<Chunk> chunk = chunk_of(stmt);
  Label head = label(), next = label(), exit = label(), again = label();
  LoopSite site;
  site.node = &stmt;
  site.chunk = chunk;
  // A chunked loop counts its rounds down in `left` and yields at zero.
  std::optional<Temp> left;
  if (chunk) {
    left.emplace(*this);
    if (chunk->yield_first) yield_here();
    load_const(ConstValue{static_cast<double>(chunk->first)});
    emit(I::StoreLocal{left->local});
    site.entry.first = pc();
    jump(I::Jump{0}, head);
    bind(again);
    site.wrap.second = pc();
    load_const(ConstValue{static_cast<double>(chunk->every)});
    emit(I::StoreLocal{left->local});
  }
  bind(head);
  site.head = pc();
  site.entry.second = site.head;
  if (node.test) branch(*node.test, false, exit);
  contexts_.push_back(Context::loop_of(node.label, exit, next));
  block(node.body);
  contexts_.pop_back();
  bind(next);
  if (node.fresh) {
    // Closures made in this iteration keep its cells; the next iteration
    // starts from copies of their values.
    for (ir::BindingId binding : program_.names().scopes[&node.init].declared) {
      auto env = envs_.find(binding);
      if (env == envs_.end()) continue;
      make_cell(binding, [&] {
        emit(I::LoadLocal{env->second});
        emit(I::EnvGet{0});
      });
    }
  }
  block(node.update);
  bool goes_round = reachable();
  if (chunk && goes_round) {
    emit(I::LoadLocal{left->local});
    load_const(ConstValue{1.0});
    emit(I::Sub{});
    emit(I::StoreLocal{left->local});
    emit(I::LoadLocal{left->local});
    site.back = pc();
    jump(I::JumpIfTrue{0}, head);
    yield_here();
    site.wrap.first = pc();
    jump(I::Jump{0}, again);
  } else {
    site.back = pc();
    jump(I::Jump{0}, head);
  }
  bind(exit);
  exit_scope(node.init);
  if (goes_round) record_loop(site);
}

void Emitter::for_each(const ir::Stmt& stmt, const ir::ForEach& node) {
  if (std::optional<Chunk> chunk = chunk_of(stmt)) {
    for_each_chunked(stmt, node, *chunk);
    return;
  }
  Temp array(*this), position(*this);
  expr(*required(node.iterable, "iterable"));
  // The guard stays until every way out has removed it: the funnel at the
  // exit, and a handler that removes it and rethrows.
  emit(I::WatchIter{});
  emit(I::StoreLocal{array.local});
  Label guard = label(), head = label(), next = label(), exit = label(), after = label();
  jump(I::PushTry{0, std::nullopt}, guard);
  load_const(ConstValue{0.0});
  emit(I::StoreLocal{position.local});
  bind(head);
  Pc head_pc = pc();
  emit(I::LoadLocal{position.local});
  emit(I::LoadLocal{array.local});
  emit(I::Length{});
  emit(I::Lt{});
  Pc exit_test = pc();
  jump(I::JumpIfFalse{0}, exit);
  contexts_.push_back(Context::region_of(RegionKind::ForEachGuard, exit));
  contexts_.push_back(Context::loop_of(node.label, exit, next));
  loop_body(node, [&] {
    emit(I::LoadLocal{array.local});
    emit(I::LoadLocal{position.local});
    emit(I::GetIndex{});
  });
  contexts_.pop_back();
  bind(next);
  emit(I::LoadLocal{position.local});
  load_const(ConstValue{1.0});
  emit(I::Add{});
  emit(I::StoreLocal{position.local});
  Pc back = pc();
  bool goes_round = reachable();
  jump(I::Jump{0}, head);
  leave_watched_loop(exit, guard, after);
  if (node.bound) bounded_.push_back(BoundedLoop{head_pc, back, exit_test, *node.bound});
  if (goes_round) {
    LoopSite site;
    site.node = &stmt;
    site.head = head_pc;
    site.back = back;
    site.bound = node.bound;
    record_loop(site);
  }
}

// The loop variable from `element`, then the body.
void Emitter::loop_body(const ir::ForEach& node, const std::function<void()>& element) {
  const BindingInfo& info = program_.names().bindings.at(node.binding);
  if (node.declare) {
    block(
        node.body,
        [&](ir::BindingId binding) -> std::function<void()> {
          if (binding != node.binding) return nullptr;
          return element;
        },
        [&] {
          if (!info.captured) store_binding(node.binding, element);
        });
  } else {
    store_binding(node.binding, element);
    block(node.body);
  }
}

// A for_each that yields every so many elements. The array cannot change
// while it is walked (WatchIter), so its length is read once; each chunk
// walks up to `end` with the test at the bottom, and only a chunk's end
// looks at the length again.
void Emitter::for_each_chunked(const ir::Stmt& stmt, const ir::ForEach& node, const Chunk& chunk) {
  Temp array(*this), position(*this), end(*this), length(*this);
  expr(*required(node.iterable, "iterable"));
  emit(I::WatchIter{});
  emit(I::StoreLocal{array.local});
  Label guard = label(), check = label(), again = label(), head = label(), next = label(), exit = label(),
        after = label(), clamped = label();
  LoopSite site;
  site.node = &stmt;
  site.chunk = chunk;
  jump(I::PushTry{0, std::nullopt}, guard);
  load_const(ConstValue{0.0});
  emit(I::StoreLocal{position.local});
  emit(I::LoadLocal{array.local});
  emit(I::Length{});
  emit(I::StoreLocal{length.local});
  if (chunk.yield_first) yield_here();
  load_const(ConstValue{static_cast<double>(chunk.first)});
  emit(I::StoreLocal{end.local});
  site.entry.first = pc();
  jump(I::Jump{0}, check);
  bind(again);
  site.wrap.second = pc();
  emit(I::LoadLocal{position.local});
  load_const(ConstValue{static_cast<double>(chunk.every)});
  emit(I::Add{});
  emit(I::StoreLocal{end.local});
  bind(check);
  site.entry.second = pc();
  emit(I::LoadLocal{end.local});
  emit(I::LoadLocal{length.local});
  emit(I::Lt{});
  jump(I::JumpIfTrue{0}, clamped);
  emit(I::LoadLocal{length.local});
  emit(I::StoreLocal{end.local});
  bind(clamped);
  emit(I::LoadLocal{position.local});
  emit(I::LoadLocal{end.local});
  emit(I::Lt{});
  jump(I::JumpIfFalse{0}, exit);
  bind(head);
  site.head = pc();
  contexts_.push_back(Context::region_of(RegionKind::ForEachGuard, exit));
  contexts_.push_back(Context::loop_of(node.label, exit, next));
  loop_body(node, [&] {
    emit(I::LoadLocal{array.local});
    emit(I::LoadLocal{position.local});
    emit(I::GetIndex{});
  });
  contexts_.pop_back();
  bind(next);
  bool goes_round = reachable();
  emit(I::LoadLocal{position.local});
  load_const(ConstValue{1.0});
  emit(I::Add{});
  emit(I::StoreLocal{position.local});
  emit(I::LoadLocal{position.local});
  emit(I::LoadLocal{end.local});
  emit(I::Lt{});
  site.back = pc();
  jump(I::JumpIfTrue{0}, head);
  emit(I::LoadLocal{position.local});
  emit(I::LoadLocal{length.local});
  emit(I::Lt{});
  jump(I::JumpIfFalse{0}, exit);
  yield_here();
  site.wrap.first = pc();
  jump(I::Jump{0}, again);
  leave_watched_loop(exit, guard, after);
  if (goes_round) record_loop(site);
}

// ---------------------------------------------------------------------------
// Yields of the back end's own.

std::optional<std::size_t> Emitter::open_site(const void* node) {
  if (!may_yield_) return std::nullopt;
  sites_.push_back(Site{node, pc(), pc()});
  if (program_.plan().before.contains(node) && reachable()) yield_here();
  return sites_.size() - 1;
}

void Emitter::close_site(std::optional<std::size_t> site) {
  if (site) sites_[*site].end = pc();
}

// A sleep until time 0: the driver delivers it at once.
void Emitter::yield_here() {
  load_const(ConstValue{0.0});
  emit(I::Sleep{});
  emit(I::Pop{});
}

std::optional<Chunk> Emitter::chunk_of(const ir::Stmt& stmt) const {
  if (!may_yield_) return std::nullopt;
  auto found = program_.plan().chunks.find(&stmt);
  if (found == program_.plan().chunks.end()) return std::nullopt;
  return found->second;
}

void Emitter::record_loop(LoopSite site) {
  if (may_yield_) loops_.push_back(std::move(site));
}

void Emitter::try_statement(const ir::Try& node) {
  if (!node.handler && !node.finally) refuse_ir(span_, message::empty_try);
  const ir::Block* finally = node.finally ? &*node.finally : nullptr;
  Label handler = label(), rethrow = label(), end = label(), finally_at = label();
  // Every way into a finally (the body's end, the catch body's end, a throw)
  // reaches its one copy; `rethrowing` says which way out it takes.
  std::optional<Temp> rethrowing, thrown;
  if (finally) {
    rethrowing.emplace(*this);
    thrown.emplace(*this);
  }
  auto enter_finally = [&](bool rethrow_after) {
    if (!reachable()) return;
    load_const(ConstValue{rethrow_after});
    emit(I::StoreLocal{rethrowing->local});
    jump(I::Jump{0}, finally_at);
  };
  jump(I::PushTry{0, std::nullopt}, node.handler ? handler : rethrow);
  contexts_.push_back(Context::region_of(RegionKind::TryBody, label(), finally));
  block(node.body);
  Context body = std::move(contexts_.back());
  contexts_.pop_back();
  bind(body.funnel);
  emit(I::PopTry{});
  std::vector<Destination> leaving = std::move(body.leaving);
  if (finally) {
    enter_finally(false);
  } else {
    body.leaving = leaving;
    dispatch(body);
    jump(I::Jump{0}, end);
  }
  if (node.handler) {
    bind(handler);
    Temp caught_value(*this);
    emit(I::StoreLocal{caught_value.local});
    // The catch body runs under a handler of its own when a finally must
    // follow it even if it throws.
    if (finally) {
      jump(I::PushTry{0, std::nullopt}, rethrow);
      contexts_.push_back(Context::region_of(RegionKind::CatchBody, label(), finally));
    }
    std::optional<ir::BindingId> binding = node.handler->binding;
    block(
        node.handler->body,
        [&](ir::BindingId declared) -> std::function<void()> {
          if (declared != binding) return nullptr;
          return [&] { emit(I::LoadLocal{caught_value.local}); };
        },
        [&] {
          if (binding && !program_.names().bindings.at(*binding).captured) {
            store_binding(*binding, [&] { emit(I::LoadLocal{caught_value.local}); });
          }
        });
    if (finally) {
      Context caught = std::move(contexts_.back());
      contexts_.pop_back();
      bind(caught.funnel);
      emit(I::PopTry{});
      // A destination's code fixes where it goes next, so the two lists merge.
      for (Destination& d : caught.leaving) {
        if (std::ranges::none_of(leaving, [&](const Destination& known) { return known.code == d.code; })) {
          leaving.push_back(d);
        }
      }
      enter_finally(false);
    } else {
      jump(I::Jump{0}, end);
    }
  }
  if (finally) {
    bind(rethrow);
    emit(I::StoreLocal{thrown->local});
    load_const(ConstValue{true});
    emit(I::StoreLocal{rethrowing->local});
    bind(finally_at);
    {
      NoYield no_yield(*this);
      block(*finally);
    }
    if (reachable()) {
      Label carry_on = label();
      emit(I::LoadLocal{rethrowing->local});
      jump(I::JumpIfFalse{0}, carry_on);
      emit(I::LoadLocal{thrown->local});
      emit(I::Throw{});
      bind(carry_on);
      Context merged = Context::region_of(RegionKind::TryBody, label(), finally);
      merged.leaving = std::move(leaving);
      dispatch(merged);
    }
  }
  bind(end);
}

// break, continue and return.
void Emitter::leave(const ir::Stmt& stmt) {
  const auto* brk = std::get_if<ir::Break>(&stmt.node);
  const auto* cont = std::get_if<ir::Continue>(&stmt.node);
  const auto* ret = std::get_if<ir::Return>(&stmt.node);
  std::optional<std::string> wanted = brk ? brk->label : cont ? cont->label : std::nullopt;
  std::vector<std::size_t> crossed;  // regions left, innermost first
  std::optional<std::size_t> loop;
  for (std::size_t i = contexts_.size(); i-- > 0;) {
    const Context& context = contexts_[i];
    if (!ret && context.loop && (!wanted || context.label == wanted)) {
      loop = i;
      break;
    }
    if (!context.loop) crossed.push_back(i);
  }
  if (!ret && !loop) {
    const char* word = brk ? "break" : "continue";
    if (wanted) refuse_ir(span_, message::no_label, word, *wanted);
    refuse_ir(span_, message::break_outside, word);
  }
  auto value = [&] {
    if (ret->value) {
      expr(*ret->value);
    } else {
      load_undefined();
    }
  };
  Label target = ret ? Label{0} : brk ? contexts_[*loop].break_to : contexts_[*loop].continue_to;
  bool finally_crossed = std::ranges::any_of(crossed, [&](std::size_t i) { return contexts_[i].finally != nullptr; });
  if (ret && !finally_crossed) {
    // Return drops the frame's try handlers itself; only the iteration
    // guards must go.
    value();
    for (std::size_t i : crossed) {
      if (contexts_[i].region == RegionKind::ForEachGuard) emit(I::UnwatchIter{});
    }
    emit(I::Return{});
    return;
  }
  if (crossed.empty()) {
    jump(I::Jump{0}, target);
    return;
  }
  // Leave through the funnel of every region crossed.
  std::uint32_t code = destination_code(ret ? std::nullopt : std::optional(*loop), brk != nullptr);
  if (ret) {
    value();
    emit(I::StoreLocal{return_local()});
  }
  load_const(ConstValue{static_cast<double>(code)});
  emit(I::StoreLocal{completion_local()});
  jump(I::Jump{0}, contexts_[crossed.front()].funnel);
  for (std::size_t k = 0; k < crossed.size(); ++k) {
    auto& leaving = contexts_[crossed[k]].leaving;
    if (std::ranges::any_of(leaving, [code](const Destination& d) { return d.code == code; })) continue;
    bool last = k + 1 == crossed.size();
    leaving.push_back(Destination{code, last ? target : contexts_[crossed[k + 1]].funnel, last, ret != nullptr, target});
  }
}

std::uint32_t Emitter::destination_code(std::optional<std::size_t> loop, bool is_break) {
  auto key = std::make_pair(loop ? static_cast<std::int64_t>(*loop) : -1, is_break);
  auto [it, added] = codes_.emplace(key, next_code_);
  if (added) ++next_code_;
  return it->second;
}

// After a funnel's clean-up: carry on to where the break, continue or
// return that entered it was going; fall through on a normal exit.
// The way out of a loop over a watched list: at `exit` its try and watch
// end and the region's pending jumps go where they lead; a throw in the body
// lands at `guard`, which drops the watch and throws on.
void Emitter::leave_watched_loop(Label exit, Label guard, Label after) {
  Context region = std::move(contexts_.back());
  contexts_.pop_back();
  bind(exit);
  emit(I::PopTry{});
  emit(I::UnwatchIter{});
  dispatch(region);
  jump(I::Jump{0}, after);
  bind(guard);
  emit(I::UnwatchIter{});
  emit(I::Throw{});
  bind(after);
}

void Emitter::dispatch(Context& region) {
  if (region.leaving.empty()) return;
  std::uint32_t completion = completion_local();
  Label normal = label();
  emit(I::LoadLocal{completion});
  jump(I::JumpIfFalse{0}, normal);
  for (std::size_t i = 0; i < region.leaving.size(); ++i) {
    const Destination& d = region.leaving[i];
    bool last = i + 1 == region.leaving.size();
    Label skip = label();
    if (!last) {
      emit(I::LoadLocal{completion});
      load_const(ConstValue{static_cast<double>(d.code)});
      emit(I::StrictEq{});
      jump(I::JumpIfFalse{0}, skip);
    }
    if (!d.final) {
      jump(I::Jump{0}, d.next);
    } else if (d.is_return) {
      emit(I::LoadLocal{return_local()});
      emit(I::Return{});
    } else {
      // Reset, so that a later normal exit of a funnel does not see it.
      load_const(ConstValue{0.0});
      emit(I::StoreLocal{completion});
      jump(I::Jump{0}, d.target);
    }
    if (!last) bind(skip);
  }
  bind(normal);
}

// ---------------------------------------------------------------------------
// Expressions: each pushes exactly one value.

void Emitter::expr(const ir::Expr& e) {
  Where where(*this, e.span);
  std::optional<std::size_t> site = open_site(&e);
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ir::Const>) {
          load_const(node.value);
        } else if constexpr (std::is_same_v<T, ir::BindingRef>) {
          load_binding(node.binding);
        } else if constexpr (std::is_same_v<T, ir::Unary>) {
          expr(*required(node.operand, "operand"));
          if (node.op == ir::UnaryOp::Neg) {
            emit(I::Neg{});
          } else {
            emit(I::Not{});
          }
        } else if constexpr (std::is_same_v<T, ir::Binary>) {
          expr(*required(node.left, "left"));
          expr(*required(node.right, "right"));
          binary_op(node.op);
        } else if constexpr (std::is_same_v<T, ir::Logical>) {
          logical(node);
        } else if constexpr (std::is_same_v<T, ir::Cond>) {
          Label otherwise = label(), end = label();
          branch(*required(node.test, "test"), false, otherwise);
          expr(*required(node.then, "then"));
          jump(I::Jump{0}, end);
          bind(otherwise);
          expr(*required(node.otherwise, "else"));
          bind(end);
        } else if constexpr (std::is_same_v<T, ir::ObjectLit>) {
          emit(I::NewObject{});
          for (const ir::ObjectMember& member : node.members) {
            check_string(member.key, span_, message::key_too_long);
            expr(*required(member.value, "value"));
            emit(I::SetProp{member.key});
          }
        } else if constexpr (std::is_same_v<T, ir::ArrayLit>) {
          emit(I::NewArray{});
          for (const ir::ExprPtr& element : node.elements) {
            expr(*required(element, "elements"));
            emit(I::ArrayPush{});
          }
        } else if constexpr (std::is_same_v<T, ir::Member>) {
          check_string(node.key, span_, message::key_too_long);
          expr(*required(node.object, "object"));
          emit(I::GetProp{node.key});
        } else if constexpr (std::is_same_v<T, ir::Index>) {
          expr(*required(node.object, "object"));
          expr(*required(node.index, "index"));
          emit(I::GetIndex{});
        } else if constexpr (std::is_same_v<T, ir::Length>) {
          expr(*required(node.value, "value"));
          emit(I::Length{});
        } else if constexpr (std::is_same_v<T, ir::Call>) {
          FuncInfo& target = callee(node.function);
          if (target.hidden_env) load_env();
          arguments(node.args);
          emit(I::Call{target.id, static_cast<std::uint32_t>(node.args.size() + (target.hidden_env ? 1 : 0))});
        } else if constexpr (std::is_same_v<T, ir::CallValue>) {
          expr(*required(node.callee, "callee"));
          arguments(node.args);
          emit(I::CallClosure{static_cast<std::uint32_t>(node.args.size())});
        } else if constexpr (std::is_same_v<T, ir::FunctionExpr>) {
          closure(*node.function);
        } else if constexpr (std::is_same_v<T, ir::FunctionRef>) {
          FuncInfo& target = callee(node.function);
          FuncId adapter = program_.adapter_for(target);
          if (target.hidden_env) {
            load_env();
          } else {
            emit(I::NewEnv{0});
          }
          emit(I::NewClosure{adapter});
        } else if constexpr (std::is_same_v<T, ir::Builtin>) {
          bool digits = helpers::needs_digits(node.name, program_.document().semantics);
          if (digits) {
            load_env();
            emit(I::EnvGet{*program_.names().digits_slot});
          }
          arguments(node.args);
          emit(I::Call{program_.helper_id(node.name), static_cast<std::uint32_t>(node.args.size() + (digits ? 1 : 0))});
        } else {
          durable(e);
        }
      },
      e.node);
  close_site(site);
}

void Emitter::arguments(const std::vector<ir::ExprPtr>& args) {
  for (const ir::ExprPtr& arg : args) expr(*required(arg, "args"));
}

// Without Dup the deciding operand is kept in a temporary.
void Emitter::logical(const ir::Logical& node) {
  Temp left(*this);
  Label use_right = label(), end = label();
  expr(*required(node.left, "left"));
  emit(I::StoreLocal{left.local});
  emit(I::LoadLocal{left.local});
  if (node.op == ir::LogicalOp::Nullish) {
    load_const(ConstValue{ConstValue::Null{}});
    emit(I::StrictEq{});
    jump(I::JumpIfTrue{0}, use_right);
    emit(I::LoadLocal{left.local});
    load_undefined();
    emit(I::StrictEq{});
    jump(I::JumpIfTrue{0}, use_right);
  } else if (node.op == ir::LogicalOp::And) {
    jump(I::JumpIfTrue{0}, use_right);
  } else {
    jump(I::JumpIfFalse{0}, use_right);
  }
  emit(I::LoadLocal{left.local});
  jump(I::Jump{0}, end);
  bind(use_right);
  expr(*required(node.right, "right"));
  bind(end);
}

// Jumps to `target` when the expression's truth is `when`, else falls
// through; and/or/not become jumps and need no temporary.
void Emitter::branch(const ir::Expr& e, bool when, Label target) {
  Where where(*this, e.span);
  if (auto* constant = std::get_if<ir::Const>(&e.node)) {
    if (truthy(constant->value) == when) jump(I::Jump{0}, target);
    return;
  }
  if (auto* unary = std::get_if<ir::Unary>(&e.node); unary && unary->op == ir::UnaryOp::Not) {
    branch(*required(unary->operand, "operand"), !when, target);
    return;
  }
  if (auto* logical = std::get_if<ir::Logical>(&e.node); logical && logical->op != ir::LogicalOp::Nullish) {
    const ir::Expr& left = *required(logical->left, "left");
    const ir::Expr& right = *required(logical->right, "right");
    // and: false as soon as one side is false; or: true as soon as one is true.
    bool decides = logical->op == ir::LogicalOp::Or;
    if (when == decides) {
      branch(left, when, target);
      branch(right, when, target);
    } else {
      Label skip = label();
      branch(left, decides, skip);
      branch(right, when, target);
      bind(skip);
    }
    return;
  }
  expr(e);
  if (when) {
    jump(I::JumpIfTrue{0}, target);
  } else {
    jump(I::JumpIfFalse{0}, target);
  }
}

void Emitter::binary_op(ir::BinaryOp op) {
  switch (op) {
    case ir::BinaryOp::Add: emit(I::Add{}); break;
    case ir::BinaryOp::Sub: emit(I::Sub{}); break;
    case ir::BinaryOp::Mul: emit(I::Mul{}); break;
    case ir::BinaryOp::Div: emit(I::Div{}); break;
    case ir::BinaryOp::Rem: emit(I::Rem{}); break;
    case ir::BinaryOp::Pow: emit(I::Pow{}); break;
    case ir::BinaryOp::FloorDiv: emit(I::FloorDiv{}); break;
    case ir::BinaryOp::Eq: emit(I::StrictEq{}); break;
    case ir::BinaryOp::Ne: emit(I::StrictNeq{}); break;
    case ir::BinaryOp::Lt: emit(I::Lt{}); break;
    case ir::BinaryOp::Le: emit(I::Le{}); break;
    case ir::BinaryOp::Gt: emit(I::Gt{}); break;
    case ir::BinaryOp::Ge: emit(I::Ge{}); break;
    case ir::BinaryOp::Same: emit(I::Same{}); break;
    case ir::BinaryOp::NotSame:
      emit(I::Same{});
      emit(I::Not{});
      break;
  }
}

// A closure over the cells its function captures: the current function's
// own from their blocks' environments, the others from its own environment.
void Emitter::closure(const ir::Function& def) {
  const FuncInfo& nested = *program_.names().by_def.at(&def);
  for (ir::BindingId binding : nested.captures) {
    const BindingInfo& info = program_.names().bindings.at(binding);
    if (info.owner == &fn_) {
      emit(I::LoadLocal{env_of(binding)});
      emit(I::EnvSlot{0});
    } else {
      emit(I::LoadLocal{0});
      emit(I::EnvSlot{fn_.capture_slot.at(binding)});
    }
  }
  emit(I::NewEnv{static_cast<std::uint32_t>(nested.captures.size())});
  emit(I::NewClosure{nested.id});
}

FuncInfo& Emitter::callee(std::uint32_t document_id) {
  auto found = program_.names().top_level.find(document_id);
  if (found == program_.names().top_level.end()) {
    refuse_ir(span_, message::unknown_function, document_id);
  }
  if (found->second->def->entry) refuse(span_, message::entry_called);
  return *found->second;
}

void Emitter::check_durable_allowed(const ir::Expr& e) {
  if (fn_.parent != nullptr || !fn_.def->entry) refuse(span_, message::durable_outside_entry, kind_name(e));
}

void Emitter::durable(const ir::Expr& e) {
  check_durable_allowed(e);
  if (auto* group_node = std::get_if<ir::Group>(&e.node)) {
    group(*group_node);
    return;
  }
  // Operands are evaluated in source order; the instruction pops them in
  // the other order (an effect's key before its input, an invoke's program
  // before its arguments), so an operand that is not stable waits in a
  // temporary.
  std::optional<Temp> held;
  auto first = [&](const ir::Expr& operand) {
    if (is_stable(operand)) return;
    held.emplace(*this);
    expr(operand);
    emit(I::StoreLocal{held->local});
  };
  auto last = [&](const ir::Expr& operand) {
    if (held) {
      emit(I::LoadLocal{held->local});
    } else {
      expr(operand);
    }
  };
  if (auto* effect = std::get_if<ir::Effect>(&e.node)) {
    const ir::Expr& key = *required(effect->key, "key");
    if (effect->input) {
      first(key);
      expr(*effect->input);
    }
    last(key);
    emit(I::Effect{effect->input != nullptr});
  } else if (auto* sleep = std::get_if<ir::Sleep>(&e.node)) {
    expr(*required(sleep->until, "until"));
    emit(I::Sleep{});
  } else if (auto* wait = std::get_if<ir::Wait>(&e.node)) {
    expr(*required(wait->event, "event"));
    emit(I::WaitForEvent{});
  } else if (auto* invoke = std::get_if<ir::Invoke>(&e.node)) {
    const ir::Expr& program = *required(invoke->program, "program");
    first(program);
    arguments(invoke->args);
    last(program);
    emit(I::Invoke{static_cast<std::uint32_t>(invoke->args.size())});
  }
}

// Every operand of every operation is evaluated before Fork, so that the
// group holds nothing but loads and its durable instructions: nothing in it
// can throw, and Fork is followed by exactly `count` of them.
void Emitter::group(const ir::Group& node) {
  if (node.ops.empty() || node.ops.size() > nrx_ir::validate::kMaxJoinBranches) {
    refuse(span_, message::group_size, node.ops.size());
  }
  for (const ir::ExprPtr& op : node.ops) {
    const ir::Expr& checked = *required(op, "ops");
    if (!is_durable(checked) || std::holds_alternative<ir::Group>(checked.node)) {
      Where where(*this, checked.span);
      refuse(span_, message::group_member, kind_name(checked));
    }
  }
  std::vector<std::unique_ptr<Temp>> held;
  std::unordered_map<const ir::Expr*, std::uint32_t> locals;
  auto prepare = [&](const ir::Expr& operand) {
    if (is_stable(operand)) return;
    held.push_back(std::make_unique<Temp>(*this));
    expr(operand);
    emit(I::StoreLocal{held.back()->local});
    locals[&operand] = held.back()->local;
  };
  auto load = [&](const ir::Expr& operand) {
    if (auto found = locals.find(&operand); found != locals.end()) {
      Where where(*this, operand.span);
      emit(I::LoadLocal{found->second});
    } else {
      expr(operand);
    }
  };
  for (const ir::ExprPtr& op : node.ops) {
    Where where(*this, op->span);
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ir::Effect>) {
            prepare(*required(n.key, "key"));
            if (n.input) prepare(*n.input);
          } else if constexpr (std::is_same_v<T, ir::Sleep>) {
            prepare(*required(n.until, "until"));
          } else if constexpr (std::is_same_v<T, ir::Wait>) {
            prepare(*required(n.event, "event"));
          } else if constexpr (std::is_same_v<T, ir::Invoke>) {
            prepare(*required(n.program, "program"));
            for (const ir::ExprPtr& arg : n.args) prepare(*required(arg, "args"));
          }
        },
        op->node);
  }
  Label join = label();
  NoYield no_yield(*this);
  jump(I::Fork{static_cast<std::uint32_t>(node.ops.size()), 0}, join);
  for (const ir::ExprPtr& op : node.ops) {
    Where where(*this, op->span);
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ir::Effect>) {
            if (n.input) load(*n.input);
            load(*n.key);
            emit(I::Effect{n.input != nullptr});
          } else if constexpr (std::is_same_v<T, ir::Sleep>) {
            load(*n.until);
            emit(I::Sleep{});
          } else if constexpr (std::is_same_v<T, ir::Wait>) {
            load(*n.event);
            emit(I::WaitForEvent{});
          } else if constexpr (std::is_same_v<T, ir::Invoke>) {
            for (const ir::ExprPtr& arg : n.args) load(*arg);
            load(*n.program);
            emit(I::Invoke{static_cast<std::uint32_t>(n.args.size())});
          }
        },
        op->node);
  }
  bind(join);
  if (node.kind == ir::GroupKind::All) {
    emit(I::JoinAll{});
  } else {
    emit(I::JoinAny{});
  }
}

}  // namespace

Lowered lower(const ir::Document& document, const YieldPlan& plan) {
  Program program(document, plan);
  return program.run();
}

}  // namespace nrx_backend::lower
