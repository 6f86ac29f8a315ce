// Types as written, reduced to what the compiler uses: the kind, the struct,
// and the generic arguments and tuple elements. Integer types and `f32`
// are refused here.
#pragma once

#include <string_view>
#include <vector>

#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {

bool is_integer_type(std::string_view name);

ast::Type parse_type(Parser& p);
// `<…>` after a path segment or a method name: the types in it.
std::vector<ast::Type> parse_generic_args(Parser& p);

}  // namespace nrx_rust::parsing
