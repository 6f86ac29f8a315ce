// Expressions: operators by precedence, postfix calls, indexes, fields and
// methods, literals, closures, paths and struct literals.
#pragma once

#include <string_view>
#include <vector>

#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {

ast::ExprPtr parse_expr(Parser& p);
// An operand: a literal, a name or path, a bracketed or block-like
// expression, a closure or a jump, without the operators after it.
ast::ExprPtr parse_primary(Parser& p);
ast::ExprPtr parse_number(Parser& p);
// Arguments up to `close`, the opening bracket at the cursor.
std::vector<ast::ExprPtr> parse_args(Parser& p, std::string_view close);

}  // namespace nrx_rust::parsing
