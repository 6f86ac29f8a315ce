// Calls brought into the entry function: a yield goes only in the entry
// function's own code, so a call of a top-level function that holds a loop
// is replaced, where the entry makes it, by the function's body (its
// parameters declared from the arguments, each `return` a store of the
// result and a `break` out of a labelled block that runs once). Recursion is
// left alone: it stays a call, bounded by the engine's budget at run time.
#pragma once

#include <optional>

#include "compilers/backend/ir.hpp"

namespace nrx_backend::inlining {

// The document with those calls inlined, or none when it has none.
std::optional<ir::Document> inline_long_calls(const ir::Document& document);

// The document with each call, in the entry's own code, of a closure that
// may run long (it loops, or calls what does) and whose function the back
// end can see, replaced there by the closure's body as a call is above: a
// function literal called where it is made, or a binding declared once from
// one and never assigned (a callback called per element, a comparator
// passed to `sort`), unless the closure uses its own binding. Closures that
// cannot run long stay calls: the measure already bounds them. None when
// there is no such call.
std::optional<ir::Document> inline_known_closures(const ir::Document& document);

}  // namespace nrx_backend::inlining
