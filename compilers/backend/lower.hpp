// Lowering: core IR to the functions of an artifact, with what the budget
// check and the yield planner need to know about the code it emitted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "compilers/backend/refusal.hpp"
#include "engine/ir/artifact.hpp"

namespace nrx_backend::lower {

// A for_each whose trip count the front end bounded.
struct BoundedLoop {
  nrx_ir::Pc head;       // the test
  nrx_ir::Pc back;       // the jump back to the head
  nrx_ir::Pc exit_test;  // the conditional jump that leaves the loop
  std::uint32_t bound;
};

// A loop of the entry function that yields every `every` rounds.
struct Chunk {
  std::uint32_t every = 1;
  std::uint32_t first = 1;   // rounds before the first yield
  bool yield_first = false;  // yield before the loop starts
  bool operator==(const Chunk&) const = default;
};

// Where the entry function yields of its own accord: before some IR nodes
// (statements and expressions), and in some loops every so many rounds. An
// empty plan lowers the program as written.
struct YieldPlan {
  std::set<const void*> before;
  std::map<const ir::Stmt*, Chunk> chunks;
  bool empty() const { return before.empty() && chunks.empty(); }
};

using Edge = std::pair<nrx_ir::Pc, nrx_ir::Pc>;

// A loop of the entry function where a yield may go.
struct LoopSite {
  const ir::Stmt* node = nullptr;
  nrx_ir::Pc head = 0;
  nrx_ir::Pc back = 0;  // the jump back to the head: conditional in a chunked loop
  std::optional<std::uint32_t> bound;
  std::optional<Chunk> chunk;
  Edge entry{};  // a chunked loop: the jump that enters its first chunk
  Edge wrap{};   // and the one that enters every later chunk, after its yield
};

// An IR node of the entry function whose code is [start, end), before
// which a yield may go.
struct Site {
  const void* node = nullptr;
  nrx_ir::Pc start = 0;
  nrx_ir::Pc end = 0;
};

struct FunctionFacts {
  bool entry = false;    // durable instructions and its Return yield
  bool closure = false;  // reachable through CallClosure
  std::vector<BoundedLoop> bounded_loops;
  std::vector<std::optional<ir::Span>> finally_loops;  // a loop in a finally that cannot yield
  // The entry function only:
  std::vector<LoopSite> loops;
  std::vector<Site> sites;  // in order of their start
};

struct Lowered {
  nrx_ir::artifact::Program program;
  std::vector<FunctionFacts> facts;  // parallel to program.functions; index = function id
  Noted refusals;  // of a program lowered whole all the same
};

// Notes what it refuses of a program that it can still lower whole; throws
// Refusal for a document it cannot.
Lowered lower(const ir::Document& document, const YieldPlan& plan = {});

}  // namespace nrx_backend::lower
