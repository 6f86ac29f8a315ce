// Tokens to the syntax tree of the subset. Whatever lies outside the subset
// is refused where it is written.
#pragma once

#include <vector>

#include "compilers/rust/ast.hpp"
#include "compilers/rust/lexer.hpp"

namespace nrx_rust {

// `tokens` ends with an End token, as `lex` leaves it.
ast::Program parse(std::vector<Token> tokens);

}  // namespace nrx_rust
