// The macros of the subset: `vec!`, `json!` and `format!`; the others are
// refused by name, with the operation to write where there is one.
#pragma once

#include <string>
#include <vector>

#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {

// `name!(…)`, the `!` at the cursor.
ast::ExprPtr parse_macro(Parser& p, const std::string& name, const Span& start);
[[noreturn]] void refuse_macro(const std::vector<std::string>& path, const Span& start);

}  // namespace nrx_rust::parsing
