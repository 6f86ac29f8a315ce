// The children of an IR statement, in the order they run, spelled once for
// every walker: a walker says what it does with an operand, a nested block,
// a declaration or a loop's repeated part, and each_child finds them.
#pragma once

#include "compilers/backend/ir.hpp"

namespace nrx_backend::ir {

// A walker derives from ChildVisitor and hides the members it cares about;
// the others do nothing.
struct ChildVisitor {
  // An operand of the statement (may be null: an absent member).
  void expr(const ExprPtr&) {}
  // A nested block.
  void block(const Block&) {}
  // A binding the statement declares; `scope` is the block it belongs to,
  // null for the block that holds the statement.
  void declare(BindingId, const Block*) {}
  // The loop variable of a for_each that an enclosing block declares.
  void assign_binding(BindingId) {}
  // The part of a loop that repeats: a while's test, body and update, a
  // for_each's variable and body (its init and iterable run once, before).
  template <class Rest>
  void loop(const Stmt&, Rest&& rest) {
    rest();
  }
};

template <class V>
void each_child(const Stmt& stmt, V& v) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Declare>) {
          // Declared once its value is there: a closure in its own value (a
          // recursive function) uses it before that.
          v.expr(node.init);
          v.declare(node.binding, nullptr);
        } else if constexpr (std::is_same_v<T, Assign>) {
          v.expr(node.target);
          v.expr(node.value);
        } else if constexpr (std::is_same_v<T, ExprStmt> || std::is_same_v<T, Return> || std::is_same_v<T, Throw>) {
          v.expr(node.value);
        } else if constexpr (std::is_same_v<T, Push>) {
          v.expr(node.array);
          v.expr(node.value);
        } else if constexpr (std::is_same_v<T, If>) {
          v.expr(node.test);
          v.block(node.then);
          v.block(node.otherwise);
        } else if constexpr (std::is_same_v<T, While>) {
          v.block(node.init);
          v.loop(stmt, [&] {
            v.expr(node.test);
            v.block(node.body);
            v.block(node.update);
          });
        } else if constexpr (std::is_same_v<T, ForEach>) {
          v.expr(node.iterable);
          v.loop(stmt, [&] {
            if (node.declare) {
              v.declare(node.binding, &node.body);
            } else {
              v.assign_binding(node.binding);
            }
            v.block(node.body);
          });
        } else if constexpr (std::is_same_v<T, Try>) {
          v.block(node.body);
          if (node.handler) {
            if (node.handler->binding) v.declare(*node.handler->binding, &node.handler->body);
            v.block(node.handler->body);
          }
          if (node.finally) v.block(*node.finally);
        } else if constexpr (std::is_same_v<T, BlockStmt>) {
          v.block(node.body);
        }
      },
      stmt.node);
}

}  // namespace nrx_backend::ir
