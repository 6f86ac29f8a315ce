/*
 * Records where the entry function may yield and emits those yields, doing nothing unless the
 * emitter's may_yield flag is set. open_site marks a site at the current pc and yields first if
 * the plan lists the node and the code is reachable. close_site later sets the site's end, so the
 * two calls pair around the node's code.
 */
#include "compilers/backend/lower_yields.hpp"

#include "compilers/backend/lower_jumps.hpp"

namespace nrx_backend::lower {

std::optional<std::size_t> open_site(Emitter& em, const void* node) {
  if (!em.may_yield) return std::nullopt;
  em.sites.push_back(Site{node, pc(em), pc(em)});
  if (em.program.plan().before.contains(node) && em.reachable) yield_here(em);
  // Returns an index rather than a reference because later push_back calls may move the vector's
  // elements.
  return em.sites.size() - 1;
}

void close_site(Emitter& em, std::optional<std::size_t> site) {
  if (site) em.sites[*site].end = pc(em);
}

// A sleep until time 0: the driver delivers it at once.
void yield_here(Emitter& em) {
  load_const(em, ConstValue{0.0});
  emit(em, I::Sleep{});
  emit(em, I::Pop{});
}

std::optional<Chunk> chunk_of(const Emitter& em, const ir::Stmt& stmt) {
  if (!em.may_yield) return std::nullopt;
  auto found = em.program.plan().chunks.find(&stmt);
  if (found == em.program.plan().chunks.end()) return std::nullopt;
  return found->second;
}

void record_loop(Emitter& em, LoopSite site) {
  if (em.may_yield) em.loops.push_back(std::move(site));
}

}  // namespace nrx_backend::lower
