// Scopes and declarations: bindings made and found by name, the names a
// `let`, a parameter or a tuple pattern binds, and the program's constants.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// A read that hands out no part of its value, however deep.
inline constexpr int kAnyDepth = 1 << 20;

ir::BindingId fresh(Lowering& lo);
void declare(Lowering& lo, const std::string& name, ir::BindingId id, ast::Kind kind,
             std::string type = "");
void declare(Lowering& lo, const std::string& name, Local local);
// The innermost binding of `name`, a copy: declaring more names may move
// the scopes.
std::optional<Local> lookup(const Lowering& lo, const std::string& name);
// The durable operation a callee names, when it is an import not shadowed.
std::optional<ast::Op> operation(const Lowering& lo, const ast::Expr& callee);

void lower_params(Lowering& lo, const std::vector<ast::Param>& params, ir::Function& out);
void declare_pattern(Lowering& lo, const ast::Pattern& pattern, ast::Kind kind, ir::Block& out);
void bind(Lowering& lo, const ast::Pattern& pattern, const ast::Expr& value, ast::Kind kind,
          ir::Block& out, std::string type = "", const std::optional<ast::Type>& declared = {});
// `shape`: the source's, whose array and tuple items are copied; `items`:
// the types of its items, where the compiler can tell them.
void destructure(Lowering& lo, const ast::Pattern& pattern, ir::BindingId source, ir::Block& out,
                 const Shape& shape = {}, const std::vector<ast::Type>& items = {});

void check_constant(Lowering& lo, const ast::Constant& constant);
ir::ExprPtr lower_constant(Lowering& lo, const ast::Constant& constant);
ir::ExprPtr lower_read(Lowering& lo, const ast::Expr& expr, int parts);

}  // namespace nrx_rust::lowering
