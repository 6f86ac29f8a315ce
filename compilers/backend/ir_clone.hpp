// A deep copy of core IR with some bindings renamed, and the bindings a
// function declares: what bringing a function's body into another needs.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "compilers/backend/ir_walk.hpp"

namespace nrx_backend::ir {

// A deep copy, with the bindings of `renamed` replaced.
struct Cloner {
  // Maps an old binding to its new id. Any binding not in the map keeps its own id, so an empty
  // map gives a plain deep copy.
  std::unordered_map<BindingId, BindingId> renamed;
  // When set, every copied node takes this span: a shared helper's body
  // brought into the program has no place of its own but the call's.
  std::optional<Span> at;

  // The id a copied node gets. For example, with {4→9}, binding 4 becomes 9 and binding 5 stays 5.
  BindingId id(BindingId binding) const {
    auto found = renamed.find(binding);
    return found == renamed.end() ? binding : found->second;
  }

  // A null operand stays null. This covers the optional slots: an Effect's input, a Declare's
  // init, a Return's value and a While's test.
  ExprPtr expr(const ExprPtr& e) { return e ? std::make_unique<Expr>(expr(*e)) : nullptr; }

  std::vector<ExprPtr> list(const std::vector<ExprPtr>& items) {
    std::vector<ExprPtr> out;
    for (const ExprPtr& item : items) out.push_back(expr(item));
    return out;
  }

  Expr expr(const Expr& e) {
    Expr out;
    // A set `at` replaces every span, even where the source node had none of its own.
    out.span = at ? at : e.span;
    out.node = std::visit(
        [&](const auto& n) -> Expr::Node {
          using T = std::decay_t<decltype(n)>;
          // These two hold no binding and no subtree, so they are copied whole. A FunctionRef's
          // function id is not renamed; only bindings are.
          if constexpr (std::is_same_v<T, Const> || std::is_same_v<T, FunctionRef>) {
            return n;
          } else if constexpr (std::is_same_v<T, BindingRef>) {
            return BindingRef{id(n.binding)};
          } else if constexpr (std::is_same_v<T, Unary>) {
            return Unary{n.op, expr(n.operand)};
          } else if constexpr (std::is_same_v<T, Binary>) {
            return Binary{n.op, expr(n.left), expr(n.right)};
          } else if constexpr (std::is_same_v<T, Logical>) {
            return Logical{n.op, expr(n.left), expr(n.right)};
          } else if constexpr (std::is_same_v<T, Cond>) {
            return Cond{expr(n.test), expr(n.then), expr(n.otherwise)};
          } else if constexpr (std::is_same_v<T, ObjectLit>) {
            ObjectLit lit;
            for (const ObjectMember& m : n.members) lit.members.push_back(ObjectMember{m.key, expr(m.value)});
            return lit;
          } else if constexpr (std::is_same_v<T, ArrayLit>) {
            return ArrayLit{list(n.elements)};
          } else if constexpr (std::is_same_v<T, Member>) {
            return Member{expr(n.object), n.key};
          } else if constexpr (std::is_same_v<T, Index>) {
            return Index{expr(n.object), expr(n.index)};
          } else if constexpr (std::is_same_v<T, Length>) {
            return Length{expr(n.value)};
          } else if constexpr (std::is_same_v<T, Call>) {
            // The called function's id is kept. Only the arguments are copied, and bindings inside
            // them are renamed.
            return Call{n.function, list(n.args)};
          } else if constexpr (std::is_same_v<T, CallValue>) {
            return CallValue{expr(n.callee), list(n.args)};
          } else if constexpr (std::is_same_v<T, FunctionExpr>) {
            // The nested function is copied with the same map, so its parameters and the outer
            // bindings it reads are renamed too. A null function stays null.
            return FunctionExpr{n.function ? function(*n.function) : nullptr};
          } else if constexpr (std::is_same_v<T, Effect>) {
            return Effect{expr(n.key), expr(n.input)};
          } else if constexpr (std::is_same_v<T, Sleep>) {
            return Sleep{expr(n.until)};
          } else if constexpr (std::is_same_v<T, Wait>) {
            return Wait{expr(n.event)};
          } else if constexpr (std::is_same_v<T, Invoke>) {
            return Invoke{expr(n.program), list(n.args)};
          } else if constexpr (std::is_same_v<T, Group>) {
            return Group{n.kind, list(n.ops)};
          } else {
            // Every other alternative of Expr::Node has its own branch above, so only Builtin
            // reaches here.
            return Builtin{n.name, list(n.args)};
          }
        },
        e.node);
    return out;
  }

  Block block(const Block& body) {
    Block out;
    for (const Stmt& s : body) out.push_back(stmt(s));
    return out;
  }

  Stmt stmt(const Stmt& s) {
    Stmt out;
    out.span = at ? at : s.span;
    out.node = std::visit(
        [&](const auto& n) -> Stmt::Node {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Declare>) {
            return Declare{id(n.binding), expr(n.init)};
          } else if constexpr (std::is_same_v<T, Assign>) {
            return Assign{expr(n.target), expr(n.value), n.op};
          } else if constexpr (std::is_same_v<T, ExprStmt>) {
            return ExprStmt{expr(n.value)};
          } else if constexpr (std::is_same_v<T, Push>) {
            return Push{expr(n.array), expr(n.value)};
          } else if constexpr (std::is_same_v<T, If>) {
            return If{expr(n.test), block(n.then), block(n.otherwise)};
          } else if constexpr (std::is_same_v<T, While>) {
            // Loop labels are strings, not bindings. They are copied unchanged, as Break and
            // Continue are below, so each jump still names its loop.
            return While{n.label, block(n.init), expr(n.test), block(n.update), block(n.body), n.fresh};
          } else if constexpr (std::is_same_v<T, ForEach>) {
            return ForEach{n.label, id(n.binding), n.declare, expr(n.iterable), block(n.body), n.bound};
          } else if constexpr (std::is_same_v<T, Break> || std::is_same_v<T, Continue>) {
            return n;
          } else if constexpr (std::is_same_v<T, Return>) {
            return Return{expr(n.value)};
          } else if constexpr (std::is_same_v<T, Throw>) {
            return Throw{expr(n.value)};
          } else if constexpr (std::is_same_v<T, Try>) {
            // The copy starts with no handler and no finally. Each is filled only when the source
            // has one, so absent stays distinct from an empty block.
            Try t{block(n.body), std::nullopt, std::nullopt};
            if (n.handler) {
              std::optional<BindingId> binding;
              // A catch without a binding stays without one.
              if (n.handler->binding) binding = id(*n.handler->binding);
              t.handler = Catch{binding, block(n.handler->body)};
            }
            if (n.finally) t.finally = block(*n.finally);
            return t;
          } else {
            return BlockStmt{block(n.body)};
          }
        },
        s.node);
    return out;
  }

  std::unique_ptr<Function> function(const Function& f) {
    auto out = std::make_unique<Function>();
    out->id = f.id;
    out->name = f.name;
    out->entry = f.entry;
    // Parameter defaults are constants and hold no binding, so they are copied as they are.
    for (const Param& p : f.params) out->params.push_back(Param{id(p.binding), p.default_value});
    out->body = block(f.body);
    out->span = at ? at : f.span;
    return out;
  }
};

// Every binding a function declares and every one it uses, its nested
// functions' included; the largest binding a document uses.
struct Bindings : ChildVisitor {
  // Parameters, plus every binding the child walk reports through `declare`.
  std::set<BindingId> declared;
  // Bindings read through a BindingRef or written through `assign_binding`. A binding can be in
  // both sets.
  std::set<BindingId> used;
  // The largest id seen in either set, or 0 when none was seen.
  BindingId largest = 0;

  void function(const Function& f) {
    // Parameters are noted before the body, in the same way a declaration inside it is.
    for (const Param& p : f.params) note(p.binding, true);
    block(f.body);
  }
  void block(const Block& body) {
    for (const Stmt& s : body) each_child(s, *this);
  }
  void expr(const ExprPtr& e) {
    if (!e) return;
    if (auto* ref = std::get_if<BindingRef>(&e->node)) note(ref->binding, false);
    // each_operand does not enter a nested function's body, so the nested function is walked here
    // explicitly. This is how its bindings are counted in the outer function's sets.
    if (auto* nested = std::get_if<FunctionExpr>(&e->node); nested && nested->function) function(*nested->function);
    each_operand(*e, [&](const ExprPtr& operand) { expr(operand); });
  }
  // The block the binding is declared in does not matter here; only the id is noted.
  void declare(BindingId binding, const Block*) { note(binding, true); }
  // Assigning a binding counts it as used, not declared.
  void assign_binding(BindingId binding) { note(binding, false); }
  // For example, note(7, true) followed by note(3, false) leaves declared {7}, used {3} and
  // largest 7.
  void note(BindingId binding, bool declaring) {
    largest = std::max(largest, binding);
    (declaring ? declared : used).insert(binding);
  }
};

}  // namespace nrx_backend::ir
