#include "engine/ir/liveness.hpp"

#include <numeric>
#include <optional>

namespace nrx_ir::liveness {
namespace {

constexpr std::size_t kNone = SIZE_MAX;

// A protected range, found by pairing PushTry with PopTry. Pairing by a stack
// makes regions nest, so the regions that hold a position are its innermost
// one and that region's enclosing chain.
struct TryRegion {
  Pc catch_;
  std::optional<Pc> finally;
  std::size_t parent;  // enclosing region, or kNone
};

// The dataflow graph: nodes 0..n-1 are the instructions, node n + r stands for
// region r and is live wherever its handlers (and its enclosing region's) are.
// Edging each instruction only to its innermost region keeps the graph linear
// in size however deep trys nest; the solution is the same as edging it to
// every enclosing region's handlers.
struct Graph {
  std::vector<std::vector<std::size_t>> successors;
  std::vector<std::vector<std::size_t>> predecessors;
};

Graph build_graph(const Function& function) {
  const std::size_t n = function.instructions.size();
  std::vector<TryRegion> regions;
  std::vector<std::size_t> innermost(n, kNone);
  std::vector<std::size_t> open;
  for (std::size_t p = 0; p < n; ++p) {
    const Instruction& instruction = function.instructions[p];
    if (auto* push = std::get_if<Instruction::PushTry>(&instruction.operands)) {
      regions.push_back({push->catch_, push->finally, open.empty() ? kNone : open.back()});
      open.push_back(regions.size() - 1);
    }
    if (!open.empty()) innermost[p] = open.back();
    // A PopTry still belongs to the region it closes; one with nothing open is ignored.
    if (instruction.opcode() == Opcode::PopTry && !open.empty()) open.pop_back();
  }

  Graph graph;
  graph.successors.resize(n + regions.size());
  // Validation keeps positions in range; dropping any other keeps a misuse
  // from reading out of bounds.
  auto edge = [&](std::size_t from, std::size_t to) { graph.successors[from].push_back(to); };
  auto edge_to_pc = [&](std::size_t from, Pc to) {
    if (to < n) edge(from, to);
  };
  for (std::size_t p = 0; p < n; ++p) {
    const Instruction& instruction = function.instructions[p];
    switch (instruction.opcode()) {
      case Opcode::Jump:
        edge_to_pc(p, instruction.jump_targets()[0]);
        break;
      case Opcode::JumpIfTrue:
      case Opcode::JumpIfFalse:
        edge_to_pc(p, instruction.jump_targets()[0]);
        if (p + 1 < n) edge(p, p + 1);
        break;
      case Opcode::Return:
      case Opcode::Throw:
        break;
      default:
        if (p + 1 < n) edge(p, p + 1);
    }
    if (innermost[p] != kNone) edge(p, n + innermost[p]);
  }
  for (std::size_t r = 0; r < regions.size(); ++r) {
    edge_to_pc(n + r, regions[r].catch_);
    if (regions[r].finally) edge_to_pc(n + r, *regions[r].finally);
    if (regions[r].parent != kNone) edge(n + r, n + regions[r].parent);
  }

  graph.predecessors.resize(graph.successors.size());
  for (std::size_t from = 0; from < graph.successors.size(); ++from) {
    for (std::size_t to : graph.successors[from]) graph.predecessors[to].push_back(from);
  }
  return graph;
}

}  // namespace

FunctionLiveness analyze_function(const Function& function) {
  const std::size_t n = function.instructions.size();
  const std::uint32_t locals = function.local_count;
  Graph graph = build_graph(function);
  std::vector<LiveSet> live(graph.successors.size(), LiveSet(locals));

  // Sets only grow, so re-evaluating a node whenever a successor changes
  // reaches the least solution. Popping from the back visits the last
  // instructions first, which suits a backward problem.
  std::vector<std::size_t> worklist(graph.successors.size());
  std::iota(worklist.begin(), worklist.end(), std::size_t{0});
  std::vector<bool> queued(graph.successors.size(), true);
  while (!worklist.empty()) {
    std::size_t node = worklist.back();
    worklist.pop_back();
    queued[node] = false;

    LiveSet before(locals);
    for (std::size_t next : graph.successors[node]) before.unite(live[next]);
    if (node < n) {
      const auto& operands = function.instructions[node].operands;
      if (auto* store = std::get_if<Instruction::StoreLocal>(&operands)) before.erase(store->local);
      if (auto* load = std::get_if<Instruction::LoadLocal>(&operands)) before.insert(load->local);
    }
    if (before == live[node]) continue;
    live[node] = std::move(before);
    for (std::size_t previous : graph.predecessors[node]) {
      if (!queued[previous]) {
        queued[previous] = true;
        worklist.push_back(previous);
      }
    }
  }

  live.resize(n);
  return FunctionLiveness(std::move(live), locals);
}

ProgramLiveness analyze_program(const artifact::Program& program) {
  ProgramLiveness result;
  for (const Function& function : program.functions) {
    result.insert_or_assign(function.id, analyze_function(function));
  }
  return result;
}

}  // namespace nrx_ir::liveness
