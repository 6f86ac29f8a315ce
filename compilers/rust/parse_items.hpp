// Items: `use` declarations, structs, constants, `impl` blocks and
// functions, with the attributes before them.
#pragma once

#include <string>
#include <vector>

#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {

// The attributes before an item: the names it derives.
std::vector<std::string> read_attributes(Parser& p);
// `#[…]` and `#![…]`: attributes change nothing the engine runs.
void skip_attributes(Parser& p);

void parse_use(Parser& p);
void parse_struct(Parser& p, const std::vector<std::string>& derives);
void parse_constant(Parser& p);
void parse_impl(Parser& p);
ast::Function parse_function(Parser& p);

// Skips an item: a constant up to its `;`, an `impl` block past its
// closing brace.
void skip_item(Parser& p);
void skip_function(Parser& p);
// Whether the token starts an item (refused inside a function).
bool starts_item(const Token& token);
[[noreturn]] void refuse_item(const Parser& p);

}  // namespace nrx_rust::parsing
