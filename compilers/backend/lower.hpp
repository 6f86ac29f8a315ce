// Lowering: core IR to the functions of an artifact, with what the budget
// check needs to know about the code it emitted.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "engine/ir/artifact.hpp"

namespace nrx_backend::lower {

// A for_each whose trip count the front end bounded.
struct BoundedLoop {
  nrx_ir::Pc head;       // the test
  nrx_ir::Pc back;       // the jump back to the head
  nrx_ir::Pc exit_test;  // the conditional jump that leaves the loop
  std::uint32_t bound;
};

struct FunctionFacts {
  bool entry = false;    // durable instructions and its Return yield
  bool closure = false;  // reachable through CallClosure
  std::vector<BoundedLoop> bounded_loops;
};

struct Lowered {
  nrx_ir::artifact::Program program;
  std::vector<FunctionFacts> facts;  // parallel to program.functions; index = function id
};

// Throws Refusal.
Lowered lower(const ir::Document& document);

}  // namespace nrx_backend::lower
