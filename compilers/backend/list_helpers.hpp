// The shared helpers that walk a list (search, join, slice, the least and
// the greatest, sum, sort), each written once in the core IR under each
// language's rules.
#pragma once

#include <cstddef>
#include <vector>

#include "compilers/backend/helper_text.hpp"
#include "compilers/backend/ir.hpp"

namespace nrx_backend::helpers {

bool list_exists(ir::BuiltinName name, text::Lang lang);

std::size_t list_arity(ir::BuiltinName name);

// The body of the helper's function: its parameters are bindings 1, 2 and
// 3 in the order of its arguments, the list first.
std::vector<text::Text> list_body(ir::BuiltinName name, text::Lang lang);

}  // namespace nrx_backend::helpers
