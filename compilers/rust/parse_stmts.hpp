// Blocks, statements and the block-like expressions that control flow:
// `if`, `if let`, `match`, `while`, `loop`, `for` and their labels.
#pragma once

#include <optional>
#include <string>

#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {

// A refused statement is noted and passed over, so that one compile
// reports the refusals of every statement.
ast::Block parse_block(Parser& p);
// A `{ … }` block as an expression.
ast::ExprPtr parse_block_expr(Parser& p);

ast::ExprPtr parse_if(Parser& p);
ast::ExprPtr parse_match(Parser& p);
ast::ExprPtr parse_while(Parser& p, std::optional<std::string> label, const Span& start);
ast::ExprPtr parse_loop(Parser& p, std::optional<std::string> label, const Span& start);
ast::ExprPtr parse_for(Parser& p, std::optional<std::string> label, const Span& start);
// `'label: loop`, `'label: while`, `'label: for`.
ast::ExprPtr parse_labelled(Parser& p);

}  // namespace nrx_rust::parsing
