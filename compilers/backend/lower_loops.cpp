/*
 * Notes each effect in the entry function whose input reads a binding that an enclosing loop
 * changes. EffectsInLoops walks the statements, and at every While or ForEach it pushes a
 * LoopChanges set gathered from that loop's init, update and body, or from its binding and body.
 * The set is popped again once the loop's children have been walked. An effect's input is compared
 * with all of the sets on the stack, and the note names the key when the key is a constant string.
 */
#include "compilers/backend/lower_loops.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "compilers/backend/ir_walk.hpp"
#include "compilers/backend/lower_checks.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/refusal.hpp"

namespace nrx_backend::lower {
namespace {

// The bindings a loop declares or assigns, and those whose array or object
// it changes (a push, a member or index assignment). Nested functions are
// not looked into.
class LoopChanges {
 public:
  // Every binding the loop declares or assigns, and every binding that is the base of a changed
  // array or object.
  std::set<ir::BindingId> bindings;

  void block(const ir::Block& body) {
    for (const ir::Stmt& stmt : body) statement(stmt);
  }

 private:
  // Follows member and index accesses down to their base: a.b[i] = x records a. A base that is not
  // a binding, such as a call, records nothing.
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
    // Recurses through the child blocks of the statement, where declarations and binding
    // assignments are recorded too.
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
  explicit EffectsInLoops(Noted& noted) : noted_(noted) {}

  void block(const ir::Block& body, const Span& span) {
    // A statement without its own span reports at the span of the enclosing statement.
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
      // The loop's set is on the stack before rest() walks the test, update and body, so
      // expressions in all three are judged against it.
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
      // Popping after rest() keeps the stack matched to the loops that enclose the node being
      // walked.
      walk.changed_.pop_back();
    }
  };

  void expr(const ir::ExprPtr& e, const Span& outer) {
    if (!e) return;
    Span span = e->span ? e->span : outer;
    // An effect without input is never noted, however it uses loop bindings.
    if (auto* effect = std::get_if<ir::Effect>(&e->node); effect && effect->input && changes(*effect->input)) {
      const auto* key = effect->key ? std::get_if<ir::Const>(&effect->key->node) : nullptr;
      const auto* text = key ? std::get_if<std::string>(&key->value.value) : nullptr;
      note(noted_, span, message::effect_in_loop, text ? fmt::format("`{}`", *text) : std::string("this effect"));
    }
    // The effect's own operands are walked too, so nested effects are also checked.
    ir::each_operand(*e, [&](const ir::ExprPtr& operand) { expr(operand, span); });
  }

  // Whether the expression reads a binding that an enclosing loop changes.
  bool changes(const ir::Expr& e) const {
    if (auto* ref = std::get_if<ir::BindingRef>(&e.node)) {
      // With no enclosing loops the set list is empty, and nothing counts as changed.
      return std::ranges::any_of(changed_, [&](const LoopChanges& loop) { return loop.bindings.contains(ref->binding); });
    }
    bool found = false;
    // Stops recursing once a match is found, because found is checked first.
    ir::each_operand(e, [&](const ir::ExprPtr& operand) { found = found || (operand && changes(*operand)); });
    return found;
  }

  Noted& noted_;
  // The loops around the node at hand, innermost last: Children::loop.
  std::vector<LoopChanges> changed_;
};

}  // namespace

void check_effects_in_loops(Noted& noted, const ir::Function& entry) {
  EffectsInLoops(noted).block(entry.body, entry.span);
}

}  // namespace nrx_backend::lower
