// Patterns: what `let`, `for`, parameters and closures bind, and what a
// `match` arm tests.
#pragma once

#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {

// A name, `_` or a tuple of them.
ast::Pattern parse_pattern(Parser& p);
// `typed`: the type is required, as in a function's signature.
ast::Param parse_param(Parser& p, bool typed);
// An arm's pattern: alternatives of literals, ranges, names, `_` and the
// variants of Option and Result.
ast::Pattern parse_match_pattern(Parser& p);

}  // namespace nrx_rust::parsing
