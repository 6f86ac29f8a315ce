/*
 * Checks the liveness analysis against hand-worked tables of small functions, the bounds of
 * is_live_at, the word layout of LiveSet and the per-id map built for a whole program. BruteForce
 * restates the rule with no region nodes: it gives each position every handler of every region
 * around it and searches paths outright. Random functions from a fixed seed must then agree with
 * the analysis at every position and local.
 */
#include "engine/ir/liveness.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nrx_ir::liveness {
namespace {

using I = Instruction;

// Gives the function one default span per instruction, so spans and instructions keep the same
// count.
Function function_of(std::uint32_t local_count, std::vector<Instruction> instructions, FuncId id = 0) {
  Function f;
  f.id = id;
  f.local_count = local_count;
  f.spans.resize(instructions.size());
  f.instructions = std::move(instructions);
  return f;
}

TEST(Liveness, EdgeCases) {
  struct Row {
    std::string name;
    Function function;
    std::uint32_t local;
    std::vector<bool> live;  // expected is_live_at for each position
  };
  // In the unclosed-finally row, the region opened at 1 covers every later position, the Returns
  // at 3, 4 and 6 included, so each reaches handlers 4 and 5 and the load at 5; only position 0,
  // which stores first, stays dead. In the last row the second PopTry closes nothing, so position
  // 2 lies outside the region.
  const std::vector<Row> rows = {
      {"stored then loaded",
       function_of(1, {I{I::Nop{}}, I{I::StoreLocal{0}}, I{I::Nop{}}, I{I::LoadLocal{0}}, I{I::Return{}}}), 0,
       {false, false, true, true, false}},
      {"loaded on another path too",
       function_of(1, {I{I::JumpIfTrue{3}}, I{I::StoreLocal{0}}, I{I::Return{}}, I{I::LoadLocal{0}}, I{I::Return{}}}),
       0, {true, false, false, true, false}},
      {"loaded only in a catch block",
       function_of(1, {I{I::Nop{}}, I{I::PushTry{5, std::nullopt}}, I{I::Nop{}}, I{I::PopTry{}}, I{I::Return{}},
                       I{I::LoadLocal{0}}, I{I::Return{}}}),
       0, {true, true, true, true, false, true, false}},
      {"loaded only after a loop",
       function_of(2, {I{I::LoadLocal{1}}, I{I::JumpIfFalse{4}}, I{I::Nop{}}, I{I::Jump{0}}, I{I::LoadLocal{0}},
                       I{I::Return{}}}),
       0, {true, true, true, true, true, false}},
      {"loaded only in a finally without PopTry",
       function_of(1, {I{I::StoreLocal{0}}, I{I::PushTry{4, 5}}, I{I::Nop{}}, I{I::Return{}}, I{I::Return{}},
                       I{I::LoadLocal{0}}, I{I::Return{}}}),
       0, {false, true, true, true, true, true, true}},
      {"nothing flows back over Return",
       function_of(1, {I{I::Nop{}}, I{I::Return{}}, I{I::LoadLocal{0}}, I{I::Return{}}}), 0,
       {false, false, true, false}},
      {"nothing flows back over Throw",
       function_of(1, {I{I::Nop{}}, I{I::Throw{}}, I{I::LoadLocal{0}}, I{I::Return{}}}), 0,
       {false, false, true, false}},
      {"outer handler reaches inner region",
       function_of(1, {I{I::PushTry{7, std::nullopt}}, I{I::PushTry{5, std::nullopt}}, I{I::Nop{}}, I{I::PopTry{}},
                       I{I::PopTry{}}, I{I::Return{}}, I{I::Return{}}, I{I::LoadLocal{0}}, I{I::Return{}}}),
       0, {true, true, true, true, true, false, false, true, false}},
      {"PopTry with no open try ignored",
       function_of(1, {I{I::PushTry{4, std::nullopt}}, I{I::PopTry{}}, I{I::PopTry{}}, I{I::Return{}},
                       I{I::LoadLocal{0}}, I{I::Return{}}}),
       0, {true, true, false, false, true, false}},
  };
  for (const auto& row : rows) {
    FunctionLiveness liveness = analyze_function(row.function);
    // Region nodes are cut off before the result is returned, so live_before holds exactly one set
    // per instruction.
    ASSERT_EQ(liveness.live_before().size(), row.live.size()) << row.name;
    for (Pc pc = 0; pc < row.live.size(); ++pc) {
      EXPECT_EQ(liveness.is_live_at(pc, row.local), row.live[pc]) << row.name << " at " << pc;
    }
  }
}

TEST(Liveness, OutsideTheFunctionNothingIsLive) {
  FunctionLiveness liveness = analyze_function(function_of(2, {I{I::LoadLocal{0}}, I{I::LoadLocal{1}}, I{I::Return{}}}));
  EXPECT_TRUE(liveness.is_live_at(0, 1));
  // Positions at or past the instruction count, up to the largest 32-bit value, read as having no
  // live local.
  for (Pc pc : {3u, 4u, 4294967295u}) {
    EXPECT_FALSE(liveness.is_live_at(pc, 0));
    EXPECT_FALSE(liveness.is_live_at(pc, 1));
  }
  EXPECT_FALSE(liveness.is_live_at(0, 2));
  EXPECT_FALSE(liveness.is_live_at(0, 4294967295u));

  // With no instructions, live_before is empty and every query falls to the empty set.
  FunctionLiveness empty = analyze_function(function_of(3, {}));
  EXPECT_TRUE(empty.live_before().empty());
  EXPECT_FALSE(empty.is_live_at(0, 0));
}

TEST(Liveness, SetsUseWordsOf64Locals) {
  // Local 129 sits in word 129 / 64 = 2 at bit 129 % 64 = 1, so that word is 2, and 130 locals
  // round up to (130 + 63) / 64 = 3 words.
  FunctionLiveness liveness = analyze_function(function_of(130, {I{I::LoadLocal{129}}, I{I::Return{}}}));
  const LiveSet& set = liveness.live_before()[0];
  EXPECT_EQ(set.length(), 130u);
  EXPECT_EQ(set.words(), (std::vector<std::uint64_t>{0, 0, 2}));
  // Exactly 64 locals fit one word, and zero locals need none.
  EXPECT_EQ(LiveSet(64).words().size(), 1u);
  EXPECT_EQ(LiveSet(0).words().size(), 0u);
}

TEST(Liveness, ProgramMapsEveryFunctionId) {
  artifact::Program program;
  // Id 4 appears twice; the Nop function, listed last, replaces the one that loads local 0, which
  // leaves two entries.
  program.functions = {function_of(1, {I{I::LoadLocal{0}}}, 4), function_of(1, {I{I::Return{}}}, 9),
                       function_of(1, {I{I::Nop{}}}, 4)};
  ProgramLiveness result = analyze_program(program);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_FALSE(result.at(4).is_live_at(0, 0));  // the later function 4 replaced the earlier
  EXPECT_FALSE(result.at(9).is_live_at(0, 0));
}

// The rule written out directly: regions by pairing, every position's
// successors including every handler of every region that holds it, and a
// local live at p when some path from p loads it before storing it.
class BruteForce {
 public:
  // Pairs PushTry and PopTry with a stack; each region spans from its PushTry to its PopTry, both
  // included, and one left open runs to the last instruction.
  explicit BruteForce(const Function& f) : f_(f), n_(f.instructions.size()) {
    struct Open {
      Pc start, catch_;
      std::optional<Pc> finally;
    };
    std::vector<Open> open;
    for (Pc p = 0; p < n_; ++p) {
      const auto& ops = f.instructions[p].operands;
      if (auto* push = std::get_if<I::PushTry>(&ops)) open.push_back({p, push->catch_, push->finally});
      if (std::holds_alternative<I::PopTry>(ops) && !open.empty()) {
        regions_.push_back({open.back().start, p, open.back().catch_, open.back().finally});
        open.pop_back();
      }
    }
    for (const auto& o : open) regions_.push_back({o.start, static_cast<Pc>(n_ - 1), o.catch_, o.finally});
  }

  // Depth-first search from start: a load of the local answers true, a store of it ends that path
  // without following it, and seen keeps loops from repeating.
  bool live(Pc start, std::uint32_t local) const {
    std::vector<bool> seen(n_, false);
    std::vector<Pc> stack = {start};
    while (!stack.empty()) {
      Pc p = stack.back();
      stack.pop_back();
      if (seen[p]) continue;
      seen[p] = true;
      const auto& ops = f_.instructions[p].operands;
      if (auto* load = std::get_if<I::LoadLocal>(&ops); load && load->local == local) return true;
      if (auto* store = std::get_if<I::StoreLocal>(&ops); store && store->local == local) continue;
      for (Pc next : successors(p)) stack.push_back(next);
    }
    return false;
  }

 private:
  struct Region {
    Pc start, end, catch_;
    std::optional<Pc> finally;
  };

  // Jumps add their target, every opcode but Jump, Return and Throw falls through, and each region
  // that covers p adds its catch and finally directly, with no region nodes in between.
  std::vector<Pc> successors(Pc p) const {
    std::vector<Pc> out;
    Opcode op = f_.instructions[p].opcode();
    if (op == Opcode::Jump || op == Opcode::JumpIfTrue || op == Opcode::JumpIfFalse) {
      out.push_back(f_.instructions[p].jump_targets()[0]);
    }
    bool falls_through = op != Opcode::Jump && op != Opcode::Return && op != Opcode::Throw;
    if (falls_through && p + 1 < n_) out.push_back(p + 1);
    for (const auto& r : regions_) {
      if (r.start <= p && p <= r.end) {
        out.push_back(r.catch_);
        if (r.finally) out.push_back(*r.finally);
      }
    }
    return out;
  }

  const Function& f_;
  Pc n_;
  std::vector<Region> regions_;
};

Function random_function(std::mt19937& random) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  // One to 14 instructions over one to four locals; each target is drawn below n, so every jump
  // and handler lands inside the function and seen stays in range.
  std::uint32_t n = 1 + pick(14);
  std::uint32_t locals = 1 + pick(4);
  std::vector<Instruction> body;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Eleven equally likely cases: loads and stores get two each, the three jumps one each, and
    // Nop only the last.
    switch (pick(11)) {
      case 0: case 1: body.push_back({I::LoadLocal{pick(locals)}}); break;
      case 2: case 3: body.push_back({I::StoreLocal{pick(locals)}}); break;
      case 4: body.push_back({I::Jump{pick(n)}}); break;
      case 5: body.push_back({I::JumpIfTrue{pick(n)}}); break;
      case 6: body.push_back({I::JumpIfFalse{pick(n)}}); break;
      case 7: body.push_back(pick(2) ? I{I::Return{}} : I{I::Throw{}}); break;
      case 8: body.push_back({I::PushTry{pick(n), pick(2) ? std::optional<Pc>(pick(n)) : std::nullopt}}); break;
      case 9: body.push_back({I::PopTry{}}); break;
      default: body.push_back({I::Nop{}});
    }
  }
  return function_of(locals, std::move(body));
}

TEST(Liveness, AgreesWithAPathSearch) {
  // A fixed seed makes every round repeat exactly, so a failure reported by round number can be
  // replayed.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    Function f = random_function(random);
    FunctionLiveness liveness = analyze_function(f);
    BruteForce brute(f);
    for (Pc p = 0; p < f.instructions.size(); ++p) {
      for (std::uint32_t local = 0; local < f.local_count; ++local) {
        ASSERT_EQ(liveness.is_live_at(p, local), brute.live(p, local)) << "round " << round << " at " << p;
      }
    }
  }
}

}  // namespace
}  // namespace nrx_ir::liveness
