// The shared helper functions behind `builtin` nodes: each is written in the
// core IR, under the rules of one language, and lowered like the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "compilers/backend/ir.hpp"

namespace nrx_backend::helpers {

// Whether the helper exists under a document's semantics.
bool exists(ir::BuiltinName name, std::string_view semantics);

std::size_t arity(ir::BuiltinName name);

// Whether the helper walks a list: where the entry function calls it, it
// is brought in as the loop it is, so that it can yield.
bool walks_a_list(ir::BuiltinName name);

// Whether the helper takes the table of the ten digit strings as a hidden
// first argument (Python's `+` cannot turn a number into text).
bool needs_digits(ir::BuiltinName name, std::string_view semantics);

// A core IR document whose one function, the entry, is the helper.
std::string document(ir::BuiltinName name, std::string_view semantics);

std::string_view name_of(ir::BuiltinName name);

}  // namespace nrx_backend::helpers
