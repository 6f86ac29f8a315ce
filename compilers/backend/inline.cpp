#include "compilers/backend/inline.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/builtins.hpp"
#include "compilers/backend/helpers.hpp"
#include "compilers/backend/ir_clone.hpp"
#include "compilers/backend/ir_walk.hpp"

namespace nrx_backend::inlining {
namespace {

using namespace ir;

// Whether a function's own code (not its nested functions') holds a loop
// that may run long, and which top-level functions it calls.
struct Shape : ChildVisitor {
  bool loops = false;
  std::set<std::uint32_t> calls;

  void block(const Block& body) {
    for (const Stmt& s : body) {
      // A for_each with a static bound is measured whole; it needs no yield
      // of the entry's.
      auto* each = std::get_if<ForEach>(&s.node);
      if (std::holds_alternative<While>(s.node) || (each != nullptr && !each->bound)) loops = true;
      each_child(s, *this);
    }
  }
  void expr(const ExprPtr& e) {
    if (!e || std::holds_alternative<FunctionExpr>(e->node)) return;
    if (auto* call = std::get_if<Call>(&e->node)) calls.insert(call->function);
    if (auto* builtin = std::get_if<Builtin>(&e->node); builtin && builtins::of(builtin->name).loops_in_entry()) {
      loops = true;
    }
    each_operand(*e, [&](const ExprPtr& operand) { expr(operand); });
  }
};

bool holds_closure_call(const Expr& e) {
  if (std::holds_alternative<CallValue>(e.node)) return true;
  bool found = false;
  each_operand(e, [&](const ExprPtr& operand) { found = found || (operand && holds_closure_call(*operand)); });
  return found;
}

// Whether evaluating a call's operands (not the call itself) may call a
// closure.
bool operands_call_closures(const Expr& e) {
  bool found = false;
  each_operand(e, [&](const ExprPtr& operand) { found = found || (operand && holds_closure_call(*operand)); });
  return found;
}

// How often each binding is declared and whether any code assigns it, in
// the whole document.
struct Census : ChildVisitor {
  std::map<BindingId, int> declared;
  std::set<BindingId> assigned;

  void function(const Function& f) {
    for (const Param& p : f.params) ++declared[p.binding];
    block(f.body);
  }
  void block(const Block& body) {
    for (const Stmt& s : body) {
      if (auto* assign = std::get_if<Assign>(&s.node); assign && assign->target) {
        if (auto* ref = std::get_if<BindingRef>(&assign->target->node)) assigned.insert(ref->binding);
      }
      each_child(s, *this);
    }
  }
  void expr(const ExprPtr& e) {
    if (!e) return;
    if (auto* nested = std::get_if<FunctionExpr>(&e->node); nested && nested->function) function(*nested->function);
    each_operand(*e, [&](const ExprPtr& operand) { expr(operand); });
  }
  void declare(BindingId binding, const Block*) { ++declared[binding]; }
  void assign_binding(BindingId binding) { assigned.insert(binding); }
};

// The closures of the entry's own code whose function the back end can
// see: a binding declared once, never assigned, from a function literal
// (or from another such binding), whose literal uses only bindings declared
// before it. A closure that uses its own binding (recursion) is not one,
// and one that calls another calls one declared earlier, so bringing bodies
// in ends.
struct KnownClosures : ChildVisitor {
  const Census& census;
  const std::set<std::uint32_t>& long_functions;
  std::set<BindingId> seen;
  std::map<BindingId, const Function*> known;
  // Those of `known` whose own code, or a known closure it calls, may run
  // long; the others cost the measure no more than a closure call does.
  std::set<const Function*> looping;

  KnownClosures(const Census& c, const std::set<std::uint32_t>& l) : census(c), long_functions(l) {}

  bool loops(const Function& f) const {
    Shape shape;
    shape.block(f.body);
    if (shape.loops || std::ranges::any_of(shape.calls, [&](std::uint32_t c) { return long_functions.contains(c); })) {
      return true;
    }
    return calls_looping(f.body);
  }

  bool calls_looping(const Block& body) const {
    struct Calls : ChildVisitor {
      const KnownClosures& outer;
      bool found = false;
      explicit Calls(const KnownClosures& o) : outer(o) {}
      void block(const Block& b) {
        for (const Stmt& s : b) each_child(s, *this);
      }
      void expr(const ExprPtr& e) {
        if (!e || std::holds_alternative<FunctionExpr>(e->node)) return;
        if (auto* call = std::get_if<CallValue>(&e->node); call && call->callee) {
          if (auto* ref = std::get_if<BindingRef>(&call->callee->node)) {
            auto found_known = outer.known.find(ref->binding);
            found = found || (found_known != outer.known.end() && outer.looping.contains(found_known->second));
          }
        }
        each_operand(*e, [&](const ExprPtr& operand) { expr(operand); });
      }
    } calls(*this);
    calls.block(body);
    return calls.found;
  }

  void block(const Block& body) {
    for (const Stmt& s : body) {
      if (auto* declare = std::get_if<Declare>(&s.node)) note(declare->binding, declare->init.get());
      each_child(s, *this);
    }
  }
  void declare(BindingId binding, const Block*) { seen.insert(binding); }
  void assign_binding(BindingId binding) { seen.insert(binding); }

  void note(BindingId binding, const Expr* init) {
    if (init == nullptr || census.assigned.contains(binding)) return;
    auto count = census.declared.find(binding);
    if (count == census.declared.end() || count->second != 1) return;
    if (auto* ref = std::get_if<BindingRef>(&init->node)) {
      if (auto found = known.find(ref->binding); found != known.end()) known[binding] = found->second;
      return;
    }
    auto* literal = std::get_if<FunctionExpr>(&init->node);
    if (literal == nullptr || !literal->function) return;
    Bindings inside;
    inside.function(*literal->function);
    for (BindingId used : inside.used) {
      if (!inside.declared.contains(used) && !seen.contains(used)) return;
    }
    known[binding] = literal->function.get();
    if (loops(*literal->function)) looping.insert(literal->function.get());
  }
};

// Arguments the callee takes as a plain call would: none missing that has
// no default, and extra ones only where the language drops them.
bool arity_fits(const Function& callee, std::size_t given, bool extra_dropped) {
  std::size_t required = 0;
  for (const Param& p : callee.params) {
    if (!p.default_value) required = &p - callee.params.data() + 1;
  }
  return given >= required && (given <= callee.params.size() || extra_dropped);
}

class Inliner {
 public:
  enum class Mode { LongCalls, KnownClosures };

  explicit Inliner(const Document& document, Mode mode = Mode::LongCalls) : document_(document), mode_(mode) {
    Bindings all;
    for (const Constant& c : document.constants) all.note(c.binding, false);
    for (const Function& f : document.functions) all.function(f);
    next_binding_ = all.largest;
    find_long_functions();
  }

  bool any() const { return entry() != nullptr && calls_long(*entry()); }
  bool entry_missing() const { return entry() == nullptr; }
  bool inlined_any() const { return inlined_ > 0; }

  Document run() {
    Cloner copy;
    Document out{document_.ir_version, document_.frontend, document_.semantics, document_.file,
                 document_.default_when_undefined, {}, {}, document_.refusals};
    for (const Constant& c : document_.constants) out.constants.push_back(Constant{c.binding, copy.expr(c.value), c.span});
    for (const Function& f : document_.functions) out.functions.push_back(std::move(*copy.function(f)));
    for (Function& f : out.functions) {
      if (!f.entry) continue;
      if (mode_ == Mode::KnownClosures) find_known_closures(out, f);
      rewrite(f.body);
    }
    return out;
  }

 private:
  const Function* entry() const {
    auto found = std::ranges::find_if(document_.functions, &Function::entry);
    return found == document_.functions.end() ? nullptr : &*found;
  }

  const Function* function(std::uint32_t id) const {
    auto found = std::ranges::find(document_.functions, id, &Function::id);
    return found == document_.functions.end() ? nullptr : &*found;
  }

  // A function is long when its own code loops or it calls a long
  // function; one that can reach itself is never inlined.
  void find_long_functions() {
    std::map<std::uint32_t, Shape> shapes;
    for (const Function& f : document_.functions) {
      if (f.entry) continue;
      shapes[f.id].block(f.body);
    }
    auto reaches = [&](std::uint32_t from, std::uint32_t to) {
      std::set<std::uint32_t> seen;
      std::vector<std::uint32_t> stack{from};
      while (!stack.empty()) {
        std::uint32_t at = stack.back();
        stack.pop_back();
        auto shape = shapes.find(at);
        if (shape == shapes.end()) continue;
        for (std::uint32_t next : shape->second.calls) {
          if (next == to) return true;
          if (seen.insert(next).second) stack.push_back(next);
        }
      }
      return false;
    };
    for (auto& [id, shape] : shapes) {
      if (reaches(id, id)) continue;
      bool loops = shape.loops;
      for (std::uint32_t callee : shape.calls) loops = loops || (shapes.contains(callee) && shapes[callee].loops);
      if (loops) long_.insert(id);
    }
    // A caller of a long function is long too, through any depth of calls.
    for (bool grew = true; grew;) {
      grew = false;
      for (auto& [id, shape] : shapes) {
        if (long_.contains(id) || reaches(id, id)) continue;
        if (std::ranges::any_of(shape.calls, [&](std::uint32_t c) { return long_.contains(c); })) {
          long_.insert(id);
          grew = true;
        }
      }
    }
  }

  bool calls_long(const Function& f) const {
    Shape shape;
    shape.block(f.body);
    return shape.loops || std::ranges::any_of(shape.calls, [&](std::uint32_t c) { return long_.contains(c); });
  }

  void find_known_closures(const Document& out, const Function& entry) {
    for (const Function& f : out.functions) census_.function(f);
    closures_ = std::make_unique<KnownClosures>(census_, long_);
    KnownClosures& closures = *closures_;
    for (const Constant& c : out.constants) closures.seen.insert(c.binding);
    for (const Param& p : entry.params) closures.seen.insert(p.binding);
    closures.block(entry.body);
    for (auto& [binding, callee] : closures.known) {
      if (closures.looping.contains(callee)) known_[binding] = callee;
    }
  }

  // The function a closure call runs, when the back end can see it.
  const Function* known_callee(const CallValue& call) const {
    if (!call.callee) return nullptr;
    const Function* callee = nullptr;
    if (auto* literal = std::get_if<FunctionExpr>(&call.callee->node); literal && literal->function &&
                                                                        closures_->loops(*literal->function)) {
      callee = literal->function.get();
    }
    // Only once its declaration has run: a call written before it fails
    // at run time, as the program would.
    if (auto* ref = std::get_if<BindingRef>(&call.callee->node); ref && declared_.contains(ref->binding)) {
      auto found = known_.find(ref->binding);
      if (found != known_.end()) callee = found->second;
    }
    if (callee == nullptr || !arity_fits(*callee, call.args.size(), document_.semantics == "ts.subset.v1")) return nullptr;
    return callee;
  }

  // A closure's body, once inlined, may hold list helpers and long calls
  // of its own: they are expanded in its place too.
  bool is_long_call(const Expr& e) const {
    if (auto* closure = std::get_if<CallValue>(&e.node)) {
      return mode_ == Mode::KnownClosures && inlined_ < kMostClosureBodies && known_callee(*closure) != nullptr;
    }
    if (auto* builtin = std::get_if<Builtin>(&e.node)) {
      const builtins::Builtin& row = builtins::of(builtin->name);
      return row.loops_in_entry() && builtin->args.size() == row.arity &&
             row.exists.has(builtins::lang_of(document_.semantics));
    }
    auto* call = std::get_if<Call>(&e.node);
    return call != nullptr && long_.contains(call->function);
  }

  // The one function of a helper's own document.
  const Function& helper(BuiltinName name) {
    auto found = helpers_.find(name);
    if (found == helpers_.end()) {
      auto read = read_ir(helpers::document(name, document_.semantics));
      if (!read) throw std::runtime_error(read.error().display());
      found = helpers_.emplace(name, std::move(*read)).first;
    }
    return found->second.functions.front();
  }

  // The slot of the first long call that the statement evaluates before
  // anything that could see the call's effects: only constants and
  // bindings come before it, it is evaluated whatever the values (not in
  // the right of a logical, nor a branch of a conditional), and its
  // arguments call no closure, which could change a binding read before.
  // Whether a closure call's body can assign the binding: not when no code
  // of it (nested functions included) assigns it and it calls no closure.
  bool leaves_alone(const Expr& call, BindingId binding) const {
    const Function* callee = known_callee(std::get<CallValue>(call.node));
    if (callee == nullptr) return false;
    Census census;
    census.function(*callee);
    Bindings inside;
    inside.function(*callee);
    return !census.assigned.contains(binding) && !calls_any_closure(callee->body);
  }

  static bool calls_any_closure(const Block& body) {
    struct Finder : ChildVisitor {
      bool found = false;
      void block(const Block& b) {
        for (const Stmt& s : b) each_child(s, *this);
      }
      void expr(const ExprPtr& e) {
        if (!e) return;
        if (std::holds_alternative<CallValue>(e->node)) found = true;
        if (auto* nested = std::get_if<FunctionExpr>(&e->node); nested && nested->function) block(nested->function->body);
        each_operand(*e, [&](const ExprPtr& operand) { expr(operand); });
      }
    } finder;
    finder.block(body);
    return finder.found;
  }

  // A closure's body may assign the entry's bindings, so before one only a
  // constant reads the same either way.
  bool inert(const Expr& e) const {
    if (mode_ == Mode::KnownClosures) {
      auto* ref = std::get_if<BindingRef>(&e.node);
      return std::holds_alternative<Const>(e.node) || (ref && spilled_.contains(ref->binding));
    }
    return std::holds_alternative<Const>(e.node) || std::holds_alternative<BindingRef>(e.node);
  }

  ExprPtr* first_call(ExprPtr& e, bool& clean) const {
    if (!e) return nullptr;
    if (is_long_call(*e)) {
      if (!clean || operands_call_closures(*e)) return nullptr;
      return &e;
    }
    if (std::holds_alternative<FunctionExpr>(e->node)) {
      clean = false;
      return nullptr;
    }
    std::vector<ExprPtr*> operands;
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Logical>) {
            operands = {&n.left};
          } else if constexpr (std::is_same_v<T, Cond>) {
            operands = {&n.test};
          } else {
            each_operand(*e, [&](const ExprPtr& operand) { operands.push_back(const_cast<ExprPtr*>(&operand)); });
          }
        },
        e->node);
    for (ExprPtr* operand : operands) {
      if (ExprPtr* found = first_call(*operand, clean)) return found;
      if (!clean) return nullptr;
    }
    if (!inert(*e)) clean = false;
    return nullptr;
  }

  ExprPtr* first_call(Stmt& s) const {
    bool clean = true;
    return std::visit(
        [&](auto& n) -> ExprPtr* {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Declare>) {
            return first_call(n.init, clean);
          } else if constexpr (std::is_same_v<T, ExprStmt> || std::is_same_v<T, Return> || std::is_same_v<T, Throw>) {
            return first_call(n.value, clean);
          } else if constexpr (std::is_same_v<T, Push>) {
            if (ExprPtr* found = first_call(n.array, clean)) return found;
            return clean ? first_call(n.value, clean) : nullptr;
          } else if constexpr (std::is_same_v<T, Assign>) {
            if (!n.target) return nullptr;
            if (!std::holds_alternative<BindingRef>(n.target->node)) {
              // A member or index target is read (with op) or its parts
              // evaluated before the value.
              if (n.op) return nullptr;
              bool parts = true;
              each_operand(*n.target, [&](const ExprPtr& p) { parts = parts && p && inert(*p); });
              if (!parts) return nullptr;
            } else if (n.op && mode_ == Mode::KnownClosures) {
              // The binding is read before the closure runs.
              ExprPtr* found = first_call(n.value, clean);
              auto& target = std::get<BindingRef>(n.target->node);
              return found && leaves_alone(**found, target.binding) ? found : nullptr;
            }
            return first_call(n.value, clean);
          } else if constexpr (std::is_same_v<T, If>) {
            return first_call(n.test, clean);
          } else if constexpr (std::is_same_v<T, ForEach>) {
            return first_call(n.iterable, clean);
          } else {
            return nullptr;
          }
        },
        s.node);
  }

  // Every block of the entry's own code.
  void rewrite(Block& body) {
    for (std::size_t i = 0; i < body.size();) {
      if (ExprPtr* slot = first_call(body[i])) {
        std::vector<Stmt> expanded = expand(*slot, body[i].span);
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(expanded.begin()),
                    std::make_move_iterator(expanded.end()));
        continue;  // the inlined code, then the statement again
      }
      if (std::vector<Stmt> before; hoist(body[i], before)) {
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(before.begin()),
                    std::make_move_iterator(before.end()));
        continue;  // what runs before the call, then the statement again
      }
      std::visit(
          [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, If>) {
              rewrite(n.then);
              rewrite(n.otherwise);
            } else if constexpr (std::is_same_v<T, While>) {
              rewrite(n.body);
            } else if constexpr (std::is_same_v<T, ForEach> || std::is_same_v<T, BlockStmt>) {
              rewrite(n.body);
            } else if constexpr (std::is_same_v<T, Try>) {
              rewrite(n.body);
              if (n.handler) rewrite(n.handler->body);
              if (n.finally) rewrite(*n.finally);
            }
          },
          body[i].node);
      if (auto* declare = std::get_if<Declare>(&body[i].node)) declared_.insert(declare->binding);
      ++i;
    }
  }

  // The slots from `e` down to the first long call that evaluating it makes,
  // in the order it runs; none past a function literal (its body runs
  // later) or into a group (every operand of a group's operations runs
  // before any of them).
  bool find_long(ExprPtr& e, std::vector<ExprPtr*>& path) const {
    if (!e || std::holds_alternative<FunctionExpr>(e->node) || std::holds_alternative<Group>(e->node)) return false;
    path.push_back(&e);
    if (is_long_call(*e)) return true;
    bool found = false;
    each_operand(*e, [&](const ExprPtr& operand) { found = found || find_long(const_cast<ExprPtr&>(operand), path); });
    if (!found) path.pop_back();
    return found;
  }

  // An operand that runs before the call, kept in a binding of its own
  // declared before the statement; a constant, or a binding kept so
  // already, reads the same anywhere.
  ExprPtr spill(ExprPtr value, std::vector<Stmt>& before, const std::optional<Span>& span) {
    if (!value || std::holds_alternative<Const>(value->node)) return value;
    if (auto* ref = std::get_if<BindingRef>(&value->node); ref && spilled_.contains(ref->binding)) return value;
    const std::optional<Span> at = value->span ? value->span : span;
    const BindingId binding = ++next_binding_;
    spilled_.insert(binding);
    before.push_back(Stmt{Declare{binding, std::move(value)}, at});
    return make(BindingRef{binding}, at);
  }

  // A long call that the statement does not make first (something runs
  // before it that could see what it does, or it runs on some paths only)
  // is made first of a statement of its own: what runs before it goes,
  // in the order it runs, into bindings declared before the statement, and
  // the logical or conditional that runs it on some paths only becomes an
  // `if` that assigns its value, so that every list helper and looping
  // function the entry calls yields wherever it stands. False when the
  // statement holds no such call.
  bool hoist(Stmt& s, std::vector<Stmt>& before) {
    const std::optional<Span> span = s.span;
    // A while's test runs before each round: it moves to the top of the
    // body, which leaves the loop when it is false.
    if (auto* loop = std::get_if<While>(&s.node); loop && loop->test) {
      std::vector<ExprPtr*> path;
      if (!find_long(loop->test, path)) return false;
      const BindingId test = ++next_binding_;
      Block leave;
      leave.push_back(Stmt{Break{loop->label}, span});
      Block top;
      top.push_back(Stmt{Declare{test, std::move(loop->test)}, span});
      top.push_back(Stmt{If{make(Unary{UnaryOp::Not, make(BindingRef{test}, span)}, span), std::move(leave), {}}, span});
      loop->body.insert(loop->body.begin(), std::make_move_iterator(top.begin()), std::make_move_iterator(top.end()));
      return true;
    }
    // The statement's operands in the order they run.
    std::vector<ExprPtr*> operands;
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Declare>) {
            operands = {&n.init};
          } else if constexpr (std::is_same_v<T, ExprStmt> || std::is_same_v<T, Return> || std::is_same_v<T, Throw>) {
            operands = {&n.value};
          } else if constexpr (std::is_same_v<T, Push>) {
            operands = {&n.array, &n.value};
          } else if constexpr (std::is_same_v<T, Assign>) {
            if (!n.target) return;
            each_operand(*n.target, [&](const ExprPtr& part) { operands.push_back(const_cast<ExprPtr*>(&part)); });
            operands.push_back(&n.value);
          } else if constexpr (std::is_same_v<T, If>) {
            operands = {&n.test};
          } else if constexpr (std::is_same_v<T, ForEach>) {
            operands = {&n.iterable};
          }
        },
        s.node);
    std::vector<ExprPtr*> path;
    std::size_t k = 0;
    while (k < operands.size() && !find_long(*operands[k], path)) ++k;
    if (k == operands.size()) return false;
    for (std::size_t j = 0; j < k; ++j) *operands[j] = spill(std::move(*operands[j]), before, span);
    // A compound assignment reads its target after the target's parts and
    // before its value runs.
    if (auto* assign = std::get_if<Assign>(&s.node); assign && assign->op && k + 1 == operands.size()) {
      ExprPtr read = std::make_unique<Expr>(Cloner{}.expr(*assign->target));
      assign->value = make(Binary{*assign->op, spill(std::move(read), before, span), std::move(assign->value)}, span);
      assign->op.reset();
      path.clear();
      find_long(assign->value, path);
    }
    for (std::size_t d = 0; d + 1 < path.size(); ++d) {
      ExprPtr& node = *path[d];
      const ExprPtr* next = path[d + 1];
      if (auto* logical = std::get_if<Logical>(&node->node); logical && next == &logical->right) {
        node = lift(std::move(node), before, span);
        return true;
      }
      if (auto* choice = std::get_if<Cond>(&node->node); choice && next != &choice->test) {
        node = lift(std::move(node), before, span);
        return true;
      }
      bool earlier = true;
      each_operand(*node, [&](const ExprPtr& operand) {
        if (&operand == next) earlier = false;
        if (earlier) const_cast<ExprPtr&>(operand) = spill(std::move(const_cast<ExprPtr&>(operand)), before, span);
      });
    }
    // Arguments that call closures would run between the call's first
    // reads: they run before it, in order.
    ExprPtr& call = *path.back();
    if (operands_call_closures(*call)) {
      each_operand(*call, [&](const ExprPtr& arg) {
        const_cast<ExprPtr&>(arg) = spill(std::move(const_cast<ExprPtr&>(arg)), before, span);
      });
    }
    return !before.empty();
  }

  // A logical or conditional whose value comes from paths that not all
  // run: its value in a binding, set by an `if`.
  ExprPtr lift(ExprPtr node, std::vector<Stmt>& before, const std::optional<Span>& span) {
    const std::optional<Span> at = node->span ? node->span : span;
    const BindingId result = ++next_binding_;
    auto ref = [&] { return make(BindingRef{result}, at); };
    auto set = [&](ExprPtr value) {
      Block out;
      out.push_back(Stmt{Assign{ref(), std::move(value), std::nullopt}, at});
      return out;
    };
    if (auto* choice = std::get_if<Cond>(&node->node)) {
      before.push_back(Stmt{Declare{result, nullptr}, at});
      before.push_back(Stmt{If{std::move(choice->test), set(std::move(choice->then)), set(std::move(choice->otherwise))}, at});
      return ref();
    }
    auto& logical = std::get<Logical>(node->node);
    before.push_back(Stmt{Declare{result, std::move(logical.left)}, at});
    ExprPtr take_right;
    const nrx_ir::ConstValue null{nrx_ir::ConstValue::Null{}}, undefined{nrx_ir::ConstValue::Undefined{}};
    switch (logical.op) {
      case LogicalOp::And: take_right = ref(); break;
      case LogicalOp::Or: take_right = make(Unary{UnaryOp::Not, ref()}, at); break;
      case LogicalOp::Nullish:
        take_right = make(Logical{LogicalOp::Or, make(Binary{BinaryOp::Eq, ref(), make(Const{null}, at)}, at),
                                  make(Binary{BinaryOp::Eq, ref(), make(Const{undefined}, at)}, at)},
                          at);
        break;
    }
    before.push_back(Stmt{If{std::move(take_right), set(std::move(logical.right)), {}}, at});
    return ref();
  }

  // The call's result in a fresh binding, computed by the callee's body in
  // a block that runs once: `return` stores it and breaks out.
  std::vector<Stmt> expand(ExprPtr& slot, const std::optional<Span>& outer) {
    std::optional<Span> span = slot->span ? slot->span : outer;
    std::vector<ExprPtr>* args = nullptr;
    const Function* target = nullptr;
    if (auto* builtin = std::get_if<Builtin>(&slot->node)) {
      args = &builtin->args;
      target = &helper(builtin->name);
    } else if (auto* closure = std::get_if<CallValue>(&slot->node)) {
      args = &closure->args;
      target = known_callee(*closure);
    } else {
      auto& call = std::get<Call>(slot->node);
      args = &call.args;
      target = function(call.function);
    }
    std::vector<ExprPtr>& given = *args;
    const Function& callee = *target;
    Bindings inside;
    inside.function(callee);
    Cloner copy;
    if (std::holds_alternative<Builtin>(slot->node)) copy.at = span;
    for (BindingId binding : inside.declared) copy.renamed[binding] = ++next_binding_;
    const BindingId result = ++next_binding_;
    const std::string label =
        fmt::format("\x01{} {}", mode_ == Mode::KnownClosures ? "closure" : "inlined", ++inlined_);
    auto statement = [&](Stmt::Node node) { return Stmt{std::move(node), span}; };
    auto ref = [&](BindingId binding) { return make(BindingRef{binding}, span); };

    Block body;
    for (std::size_t k = 0; k < callee.params.size(); ++k) {
      const Param& param = callee.params[k];
      ExprPtr value;
      if (k < given.size()) {
        value = std::move(given[k]);
      } else if (param.default_value) {
        value = make(Const{*param.default_value}, span);
      }
      BindingId local = copy.id(param.binding);
      body.push_back(statement(Declare{local, std::move(value)}));
      if (param.default_value && k < given.size() && document_.default_when_undefined) {
        Block use_default;
        use_default.push_back(statement(Assign{ref(local), make(Const{*param.default_value}, span), std::nullopt}));
        body.push_back(statement(
            If{make(Binary{BinaryOp::Eq, ref(local), make(Const{nrx_ir::ConstValue{nrx_ir::ConstValue::Undefined{}}}, span)},
                    span),
               std::move(use_default), {}}));
      }
    }
    for (std::size_t k = callee.params.size(); k < given.size(); ++k) {
      body.push_back(statement(ExprStmt{std::move(given[k])}));
    }
    Block own = copy.block(callee.body);
    returns_to(own, result, label);
    for (Stmt& s : own) body.push_back(std::move(s));
    body.push_back(statement(Break{label}));

    std::vector<Stmt> out;
    out.push_back(statement(Declare{result, nullptr}));
    out.push_back(statement(While{label, {}, nullptr, {}, std::move(body), false}));
    slot = ref(result);
    return out;
  }

  // Each return of the callee's own code stores its value and leaves the
  // run-once block.
  static void returns_to(Block& body, BindingId result, const std::string& label) {
    for (Stmt& s : body) {
      if (auto* ret = std::get_if<Return>(&s.node)) {
        ExprPtr value = ret->value ? std::move(ret->value)
                                   : make(Const{nrx_ir::ConstValue{nrx_ir::ConstValue::Undefined{}}}, s.span);
        Block leave;
        leave.push_back(Stmt{Assign{make(BindingRef{result}, s.span), std::move(value), std::nullopt}, s.span});
        leave.push_back(Stmt{Break{label}, s.span});
        s.node = BlockStmt{std::move(leave)};
        continue;
      }
      std::visit(
          [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, If>) {
              returns_to(n.then, result, label);
              returns_to(n.otherwise, result, label);
            } else if constexpr (std::is_same_v<T, While>) {
              returns_to(n.init, result, label);
              returns_to(n.body, result, label);
              returns_to(n.update, result, label);
            } else if constexpr (std::is_same_v<T, ForEach> || std::is_same_v<T, BlockStmt>) {
              returns_to(n.body, result, label);
            } else if constexpr (std::is_same_v<T, Try>) {
              returns_to(n.body, result, label);
              if (n.handler) returns_to(n.handler->body, result, label);
              if (n.finally) returns_to(*n.finally, result, label);
            }
          },
          s.node);
    }
  }

  // Bodies of closures brought in, at most: a bound on the code's growth.
  static constexpr int kMostClosureBodies = 64;

  const Document& document_;
  Mode mode_;
  // Known closures that may run long, by binding.
  std::map<BindingId, const Function*> known_;
  Census census_;
  std::set<BindingId> declared_;  // in the entry's code walked so far
  std::set<BindingId> spilled_;   // hold what ran before a long call; never assigned
  std::unique_ptr<KnownClosures> closures_;
  std::map<BuiltinName, Document> helpers_;
  std::set<std::uint32_t> long_;
  BindingId next_binding_ = 0;
  int inlined_ = 0;
};

}  // namespace

std::optional<ir::Document> inline_known_closures(const ir::Document& document) {
  Inliner inliner(document, Inliner::Mode::KnownClosures);
  if (inliner.entry_missing()) return std::nullopt;
  ir::Document out = inliner.run();
  if (!inliner.inlined_any()) return std::nullopt;
  return out;
}

std::optional<ir::Document> inline_long_calls(const ir::Document& document) {
  Inliner inliner(document);
  if (!inliner.any()) return std::nullopt;
  return inliner.run();
}

}  // namespace nrx_backend::inlining
