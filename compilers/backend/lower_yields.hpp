// Yields of the back end's own, where the yield plan puts them: before some
// nodes of the entry function, and in its loops every so many rounds.
#pragma once

#include "compilers/backend/lower_state.hpp"

namespace nrx_backend::lower {

// A node where a yield may go begins: yields first if the plan says so.
// Empty where no yield may go (NoYield).
std::optional<std::size_t> open_site(Emitter& em, const void* node);
void close_site(Emitter& em, std::optional<std::size_t> site);

// A statement or expression, emitted by `body` at its span, as a site: a
// yield before it lands at the node's own line.
template <class Node, class Body>
void at_site(Emitter& em, const Node& node, Body&& body) {
  Where where(em, node.span);
  std::optional<std::size_t> site = open_site(em, &node);
  body();
  close_site(em, site);
}
void yield_here(Emitter& em);
// How the plan chunks a loop, if it yields in this one.
std::optional<Chunk> chunk_of(const Emitter& em, const ir::Stmt& stmt);
// A loop that goes round, where a yield may go.
void record_loop(Emitter& em, LoopSite site);

}  // namespace nrx_backend::lower
