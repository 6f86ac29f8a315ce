#include "compilers/backend/budget.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "compilers/backend/limits.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/refusal.hpp"

namespace nrx_backend::budget {
namespace {

using nrx_ir::Instruction;
using nrx_ir::Opcode;
using nrx_ir::Pc;
// Counts saturate here: far beyond the budget, and far from overflow.
constexpr Count kCeiling = Count{1} << 40;

Count add(Count a, Count b) { return std::min(kCeiling, a + b); }
Count times(Count a, Count n) { return n == 0 ? 0 : a > kCeiling / n ? kCeiling : std::min(kCeiling, a * n); }

// What a call of a function costs its caller.
struct Summary {
  Count through = 0;  // entry to a Return, the Return included; kNone if it never returns
  Count peak = 0;     // entry to the dearest instruction
};

struct Crossing {
  Count figure;
  Pc at;
};

class Analysis {
 public:
  explicit Analysis(const lower::Lowered& lowered)
      : lowered_(lowered),
        summaries_(lowered.program.functions.size()),
        busy_(lowered.program.functions.size()),
        runs_(run_by_entry()) {}

  Noted run() {
    Noted noted;
    for (std::size_t id = 0; id < lowered_.program.functions.size(); ++id) {
      if (!runs_[id]) continue;
      for (const auto& loop : lowered_.facts[id].finally_loops) note(noted, loop, message::finally_loop, kBudget);
      if (lowered_.facts[id].entry && !lowered_.refusals.empty()) continue;
      Function result = analyze(id);
      if (!result.crossing || passes_alone(id, result.crossing->at)) continue;
      const auto& span = lowered_.program.functions[id].spans[result.crossing->at];
      std::optional<ir::Span> where;
      if (span) where = ir::Span{span->start_line, span->start_column, span->end_line, span->end_column};
      note(noted, where, message::budget, result.crossing->figure, kBudget);
    }
    return noted;
  }

  Measure measure_entry(Count limit, const std::set<Pc>& pretend) {
    std::size_t id = 0;
    while (id < lowered_.facts.size() && !lowered_.facts[id].entry) ++id;
    Measure out;
    if (id == lowered_.facts.size()) return out;
    busy_[id] = true;
    Graph graph(*this, id, limit, &pretend);
    Function result = graph.solve();
    busy_[id] = false;
    if (result.crossing) {
      out.over = Over{result.crossing->at, result.crossing->figure};
      out.crossings = graph.crossings();
    }
    out.loops = graph.loop_costs();
    return out;
  }

 private:
  struct Function {
    Summary summary;
    std::optional<Crossing> crossing;
  };

  // One function's graph: the instructions, their try regions and the
  // bounded loops, with the counts flowing through them.
  class Graph {
   public:
    Graph(Analysis& analysis, std::size_t id, Count limit = static_cast<Count>(kBudget),
          const std::set<Pc>* pretend = nullptr)
        : a_(analysis),
          fn_(analysis.lowered_.program.functions[id]),
          facts_(analysis.lowered_.facts[id]),
          n_(fn_.instructions.size()),
          limit_(limit),
          pretend_(pretend),
          catches_(n_) {
      find_regions();
      classify_back_edges();
    }

    Function solve() {
      in_.assign(n_, kNone);
      from_.assign(n_, kNone);
      if (n_ == 0) return {};
      in_[0] = 0;
      // Values only grow, and a back edge feeds its head only when every
      // path around it yields, so this settles within a few passes.
      for (int pass = 0; pass < 64; ++pass) {
        bool changed = false;
        for (Pc pc = 0; pc < n_; ++pc) {
          if (in_[pc] == kNone) continue;
          flow(pc, in_[pc], [&](Pc to, Count value, bool back) {
            if (back && !wraps_.contains(pc)) return;
            if (value > in_[to]) {
              in_[to] = value;
              from_[to] = pc;
              changed = true;
            }
          });
        }
        if (!changed) break;
      }
      return result();
    }

    // Each instruction where a stretch passes the limit, reached within it:
    // stretches that pass do so at different ones, so a cut at each is
    // independent of the others.
    std::vector<Over> crossings() const {
      std::vector<Over> out;
      for (Pc pc = 0; pc < n_; ++pc) {
        if (in_[pc] == kNone || in_[pc] > limit_ || yields(pc)) continue;
        Count peak = step(pc, in_[pc]).peak;
        if (peak > limit_) out.push_back(Over{pc, peak});
      }
      return out;
    }

    // What each loop of the entry function costs a round, and the counts
    // its chunks start from.
    std::vector<LoopCost> loop_costs() const {
      std::vector<LoopCost> out;
      for (const lower::LoopSite& loop : facts_.loops) {
        LoopCost cost;
        if (auto round = rounds_.find(loop.back); round != rounds_.end()) cost.round = round->second;
        auto arriving = [&](Pc from) { return in_[from] == kNone ? kNone : step(from, in_[from]).after; };
        if (loop.chunk) {
          cost.entry = arriving(loop.entry.first);
          cost.again = arriving(loop.wrap.first);
        } else {
          cost.entry = in_[loop.head];
        }
        out.push_back(cost);
      }
      return out;
    }

   private:
    bool pretended(Pc pc) const { return pretend_ != nullptr && pretend_->contains(pc); }

    bool yields(Pc pc) const {
      if (!facts_.entry) return false;
      if (pretended(pc)) return true;
      switch (fn_.instructions[pc].opcode()) {
        case Opcode::Effect:
        case Opcode::Sleep:
        case Opcode::WaitForEvent:
        case Opcode::Invoke:
        case Opcode::Return: return true;
        case Opcode::Throw: return catches_[pc].empty();  // uncaught: the execution fails
        default: return false;
      }
    }

    // The callee's summary for a call instruction, none for anything else.
    std::optional<Summary> call(Pc pc) const {
      const Instruction& instruction = fn_.instructions[pc];
      if (auto* direct = std::get_if<Instruction::Call>(&instruction.operands)) return a_.summary(direct->func);
      if (instruction.opcode() == Opcode::CallClosure) return a_.dearest_closure();
      return std::nullopt;
    }

    struct Step {
      Count after;   // the count when pc has run; kNone after a call that never returns
      Count peak;    // the most it reaches while pc runs (a call runs its callee)
      Count thrown;  // the count a handler starts from if pc throws
    };

    // A yield ends its stretch at `in`; what follows it, a handler of a
    // failed effect included, starts afresh.
    Step step(Pc pc, Count in) const {
      if (pretended(pc)) {
        // The placed yield's LoadConst ends this stretch; its Pop and pc
        // start the next.
        Step after_yield = counted(pc, 1);
        return {after_yield.after, std::max(add(in, 1), after_yield.peak), after_yield.thrown};
      }
      if (yields(pc)) return {0, in, 0};
      return counted(pc, in);
    }

    Step counted(Pc pc, Count in) const {
      if (auto callee = call(pc)) {
        Count after = callee->through == kNone ? kNone : add(in, 1 + callee->through);
        Count peak = add(in, 1 + callee->peak);
        return {after, peak, peak};
      }
      return {add(in, 1), add(in, 1), add(in, 1)};
    }

    // Calls `edge(to, value, is_back_edge)` for every way on from pc.
    template <class Edge>
    void flow(Pc pc, Count in, Edge&& edge) const {
      auto [after, peak, thrown] = step(pc, in);
      for (Pc target : catches_[pc]) edge(target, thrown, false);
      const Instruction& instruction = fn_.instructions[pc];
      Opcode op = instruction.opcode();
      if (yields(pc) && (op == Opcode::Return || op == Opcode::Throw)) return;
      if (after == kNone) return;
      auto go = [&](Pc to) {
        if (to >= n_) return;
        Count bonus = 0;
        if (auto found = bonus_.find({pc, to}); found != bonus_.end()) {
          if (found->second == kNone) return;
          bonus = found->second;
        }
        edge(to, add(after, bonus), to <= pc);
      };
      switch (op) {
        case Opcode::Jump: go(std::get<Instruction::Jump>(instruction.operands).target); return;
        case Opcode::Return:
        case Opcode::Throw: return;
        case Opcode::JumpIfTrue: go(std::get<Instruction::JumpIfTrue>(instruction.operands).target); break;
        case Opcode::JumpIfFalse: go(std::get<Instruction::JumpIfFalse>(instruction.operands).target); break;
        default: break;
      }
      go(pc + 1);
    }

    // Try regions as the engine's liveness pairs them: PushTry with the next
    // PopTry in position order, the last ones open to the end.
    void find_regions() {
      std::vector<std::pair<Pc, Pc>> open;  // start, catch
      auto close = [&](Pc end) {
        auto [start, target] = open.back();
        open.pop_back();
        for (Pc pc = start; pc <= end; ++pc) catches_[pc].push_back(target);
      };
      for (Pc pc = 0; pc < n_; ++pc) {
        const Instruction& instruction = fn_.instructions[pc];
        if (auto* push = std::get_if<Instruction::PushTry>(&instruction.operands)) open.emplace_back(pc, push->catch_);
        if (instruction.opcode() == Opcode::PopTry && !open.empty()) close(pc);
      }
      while (!open.empty()) close(static_cast<Pc>(n_ - 1));
    }

    // A back edge whose loop can go round without yielding is counted once
    // (or `bound` times, for a bounded loop); one whose every round yields
    // carries the count of the round's last stretch into the next round.
    //
    // A chunked loop yields once every so many rounds: its chunks start
    // with that many rounds but one already counted, the first chunk from
    // the loop's entry, the others from the yield that ends the previous one.
    void classify_back_edges() {
      std::vector<std::pair<Pc, Pc>> edges;  // back jump, head
      for (Pc pc = 0; pc < n_; ++pc) {
        if (auto* jump = std::get_if<Instruction::Jump>(&fn_.instructions[pc].operands); jump && jump->target <= pc) {
          edges.emplace_back(pc, jump->target);
        }
      }
      for (const lower::LoopSite& loop : facts_.loops) {
        if (loop.chunk) edges.emplace_back(loop.back, loop.head);
      }
      // Inner loops first: an outer round counts its inner loops' bounds.
      std::ranges::sort(edges, {}, [](const auto& e) { return e.first - e.second; });
      for (auto [back, head] : edges) {
        Count round = free_round(head, back);
        rounds_[back] = round;
        if (const lower::LoopSite* chunked = chunked_at(back)) {
          // Every round yields somewhere: what is left after the last yield
          // goes on round the back edge, as in any loop that yields.
          if (round == kNone) {
            wraps_.insert(back);
            continue;
          }
          bonus_[chunked->entry] = times(round, chunked->chunk->first - 1);
          bonus_[chunked->wrap] = times(round, chunked->chunk->every - 1);
          continue;
        }
        if (round == kNone) {
          wraps_.insert(back);
          continue;
        }
        for (const lower::BoundedLoop& loop : facts_.bounded_loops) {
          if (loop.back != back) continue;
          const auto& test = std::get<Instruction::JumpIfFalse>(fn_.instructions[loop.exit_test].operands);
          bonus_[{loop.exit_test, test.target}] = times(round, loop.bound);
          bonus_[{loop.exit_test, loop.exit_test + 1}] = loop.bound == 0 ? kNone : times(round, loop.bound - 1);
        }
      }
    }

    const lower::LoopSite* chunked_at(Pc back) const {
      for (const lower::LoopSite& loop : facts_.loops) {
        if (loop.chunk && loop.back == back) return &loop;
      }
      return nullptr;
    }

    // The dearest round from head back to head without a yield, the back
    // jump included; kNone when every round yields.
    Count free_round(Pc head, Pc back) const {
      std::vector<Count> in(back - head + 1, kNone);
      in[0] = 0;
      for (Pc pc = head; pc <= back; ++pc) {
        Count here = in[pc - head];
        if (here == kNone || yields(pc)) continue;
        flow(pc, here, [&](Pc to, Count value, bool is_back) {
          if (is_back || to < head || to > back) return;
          in[to - head] = std::max(in[to - head], value);
        });
      }
      return in.back() == kNone ? kNone : add(in.back(), 1);
    }

    Function result() const {
      Function out;
      out.summary.through = kNone;
      Count worst = 0;
      Pc worst_at = 0;
      for (Pc pc = 0; pc < n_; ++pc) {
        if (in_[pc] == kNone) continue;
        Count total = step(pc, in_[pc]).peak;
        if (fn_.instructions[pc].opcode() == Opcode::Return) out.summary.through = std::max(out.summary.through, total);
        if (total > worst) {
          worst = total;
          worst_at = pc;
        }
      }
      out.summary.peak = worst;
      if (worst > limit_) out.crossing = Crossing{worst, crossing(worst_at)};
      return out;
    }

    // Back along the dearest path from `end`: the first instruction whose
    // count passes the budget.
    Pc crossing(Pc end) const {
      Pc at = end;
      for (std::size_t guard = 0; guard < n_; ++guard) {
        Count previous = from_[at];
        if (previous == kNone) break;
        Pc p = static_cast<Pc>(previous);
        if (yields(p) || step(p, in_[p]).peak <= limit_) break;
        at = p;
      }
      return at;
    }

    Analysis& a_;
    const nrx_ir::Function& fn_;
    const lower::FunctionFacts& facts_;
    std::size_t n_;
    Count limit_;
    const std::set<Pc>* pretend_;  // pcs counted as yields, as if one were placed before each
    std::vector<std::vector<Pc>> catches_;
    std::set<Pc> wraps_;
    std::map<Pc, Count> rounds_;  // by back edge
    std::map<std::pair<Pc, Pc>, Count> bonus_;  // extra count on a bounded loop's exit and entry
    std::vector<Count> in_;
    std::vector<Count> from_;
  };

  // The functions an execution can run: the entry, and every function whose
  // code calls or makes a closure of one of them. A function that nothing
  // the entry runs reaches is no stretch of an execution.
  std::vector<bool> run_by_entry() const {
    const auto& functions = lowered_.program.functions;
    std::vector<bool> runs(functions.size(), false);
    std::vector<std::size_t> pending;
    auto reach = [&](std::size_t id) {
      if (id < runs.size() && !runs[id]) {
        runs[id] = true;
        pending.push_back(id);
      }
    };
    for (std::size_t id = 0; id < lowered_.facts.size(); ++id) {
      if (lowered_.facts[id].entry) reach(id);
    }
    while (!pending.empty()) {
      const std::size_t id = pending.back();
      pending.pop_back();
      for (const Instruction& instruction : functions[id].instructions) {
        if (auto* call = std::get_if<Instruction::Call>(&instruction.operands)) reach(call->func);
        if (auto* made = std::get_if<Instruction::NewClosure>(&instruction.operands)) reach(made->func);
      }
    }
    return runs;
  }

  // Whether the instruction is a call of what passes the budget on its own,
  // and so has a refusal of its own.
  bool passes_alone(std::size_t id, Pc at) {
    const Instruction& instruction = lowered_.program.functions[id].instructions[at];
    std::optional<Summary> callee;
    if (auto* direct = std::get_if<Instruction::Call>(&instruction.operands)) callee = summary(direct->func);
    if (instruction.opcode() == Opcode::CallClosure) callee = dearest_closure();
    return callee && callee->peak > static_cast<Count>(kBudget);
  }

  Function analyze(std::size_t id) {
    busy_[id] = true;
    Function result = Graph(*this, id).solve();
    busy_[id] = false;
    summaries_[id] = result.summary;
    return result;
  }

  // A function still being measured is being called recursively: the
  // recursion is bounded only at run time, so it adds nothing here.
  Summary summary(std::size_t id) {
    if (id >= summaries_.size() || busy_[id]) return {};
    if (!summaries_[id]) analyze(id);
    return *summaries_[id];
  }

  Summary dearest_closure() {
    if (closures_) return *closures_;
    Summary dearest{kNone, 0};
    for (std::size_t id = 0; id < summaries_.size(); ++id) {
      if (!lowered_.facts[id].closure || !runs_[id]) continue;
      Summary one = summary(id);
      dearest.through = std::max(dearest.through, one.through);
      dearest.peak = std::max(dearest.peak, one.peak);
    }
    closures_ = dearest;
    return dearest;
  }

  const lower::Lowered& lowered_;
  std::vector<std::optional<Summary>> summaries_;
  std::vector<bool> busy_;
  std::vector<bool> runs_;  // by function: whether the entry runs it
  std::optional<Summary> closures_;
};

}  // namespace

Noted check(const lower::Lowered& lowered) { return Analysis(lowered).run(); }

Measure measure_entry(const lower::Lowered& lowered, Count limit, const std::set<nrx_ir::Pc>& pretend) {
  return Analysis(lowered).measure_entry(limit, pretend);
}

}  // namespace nrx_backend::budget
