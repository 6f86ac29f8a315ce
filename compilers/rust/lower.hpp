// The syntax tree of the subset to the core IR of the compiler back end:
// names resolved to bindings, Rust's results to returns and throws, durable
// operations to their IR nodes.
#pragma once

#include <string>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "compilers/rust/ast.hpp"
#include "rust_extract/extract.hpp"

namespace nrx_rust {

// `closures` are the effect calls of the source as the effect harness finds
// them (none when it refused the source): each effect's input is the object
// of its closure's captures, by name, which the harness binds back under the
// same names. What is refused is added to `refusals`, and the document then
// only good for finding more.
nrx_backend::ir::Document lower(const ast::Program& program,
                                const std::vector<norvane_rust_extract::Closure>* closures,
                                std::string file, std::vector<Refusal>& refusals);

}  // namespace nrx_rust
