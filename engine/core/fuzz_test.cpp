// Random programs and damaged continuations must end in an outcome, never in
// a crash (run under the sanitizer build). Seeds are fixed so a failure
// reproduces.
#include <gtest/gtest.h>

#include <random>

#include "engine/core/test_support.hpp"
#include "engine/state/encode.hpp"

namespace nrx_core::test {
namespace {

using nrx_ir::Opcode;
using nrx_state::continuation::Continuation;
using nrx_state::continuation::ExecutionStatus;
using nrx_state::continuation::TryHandler;

// Every random choice goes through below on one mt19937, so a seed fixes the whole sequence of
// programs, damage and driver decisions.
class Fuzzer {
 public:
  explicit Fuzzer(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1; callers here always pass n of at least 1.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  // True with probability 1 in `one_in`.
  bool chance(std::uint32_t one_in) { return below(one_in) == 0; }

  // Covers each primitive kind and references: indices 0 to 11, which a small heap may or may not
  // hold, and two at the top of the 32-bit range, beyond any heap these tests build.
  Value value() {
    switch (below(7)) {
      case 0:
        return Value::undefined();
      case 1:
        return Value::null();
      case 2:
        return Value::boolean(chance(2));
      case 3:
        return Value::number(number());
      case 4:
        return Value::string(chance(2) ? "" : "k");
      case 5:
        return Value::ref(below(12));
      default:
        return Value::ref(0xFFFFFFFFu - below(2));
    }
  }

  // Edge values: both zeros, both infinities, NaN, very large magnitudes and 2^32.
  double number() {
    static const double numbers[] = {0, -0.0, 1, -1, 2, 0.5, 3, 1e19, -1e308, INFINITY, NAN, 4294967296.0};
    return numbers[below(std::size(numbers))];
  }

  // One instruction of any kind, with operands mostly in range.
  Instruction instruction(std::uint32_t count, std::uint32_t locals, const std::vector<FuncId>& ids) {
    using I = Instruction;
    // Operands drawn in range for this function: a pc below its instruction count and a local
    // below its local count.
    Pc target = below(count);
    std::uint32_t local = below(locals);
    // One time in eight the id is 77, which is no multiple of 5 and so names no function.
    FuncId func = chance(8) ? 77 : ids[below(static_cast<std::uint32_t>(ids.size()))];
    std::uint32_t small = below(4);
    // Half the instructions push, so that programs get past their first pops.
    static constexpr Opcode pushes[] = {Opcode::LoadConst, Opcode::LoadLocal, Opcode::NewArray, Opcode::NewObject,
                                        Opcode::LoadFunc};
    // Half the draws come from `pushes`; the rest treat any value below kOpcodeCount as an opcode.
    // That value is also used as the index of the opcode's alternative in Instruction::Operands.
    Opcode opcode = chance(2) ? pushes[below(std::size(pushes))] : static_cast<Opcode>(below(nrx_ir::kOpcodeCount));
    switch (opcode) {
      case Opcode::NewArray:
        return {I::NewArray{}};
      case Opcode::NewObject:
        return {I::NewObject{}};
      case Opcode::Jump:
        return {I::Jump{target}};
      case Opcode::JumpIfTrue:
        return {I::JumpIfTrue{target}};
      case Opcode::JumpIfFalse:
        return {I::JumpIfFalse{target}};
      case Opcode::LoadLocal:
        return {I::LoadLocal{local}};
      case Opcode::StoreLocal:
        return {I::StoreLocal{local}};
      case Opcode::LoadConst:
        return {I::LoadConst{constant()}};
      case Opcode::SetProp:
        return {I::SetProp{chance(2) ? "a" : "b"}};
      case Opcode::GetProp:
        return {I::GetProp{chance(2) ? "a" : "b"}};
      case Opcode::Call:
        // Call uses only real ids, with 0 to 3 arguments.
        return {I::Call{ids[below(static_cast<std::uint32_t>(ids.size()))], small}};
      case Opcode::ArrayIndex:
        return {I::ArrayIndex{small}};
      case Opcode::NewEnv:
        return {I::NewEnv{small}};
      case Opcode::NewClosure:
        return {I::NewClosure{func}};
      case Opcode::EnvGet:
        return {I::EnvGet{small}};
      case Opcode::EnvSet:
        return {I::EnvSet{small}};
      case Opcode::EnvSlot:
        return {I::EnvSlot{small}};
      case Opcode::CallClosure:
        return {I::CallClosure{small}};
      case Opcode::LoadFunc:
        return {I::LoadFunc{func}};
      case Opcode::PushTry:
        return {I::PushTry{target, chance(2) ? std::optional<Pc>(below(count)) : std::nullopt}};
      case Opcode::Effect:
      case Opcode::Sleep:
      case Opcode::WaitForEvent:
      case Opcode::Invoke:
      case Opcode::Fork:
      case Opcode::JoinAll:
      case Opcode::JoinAny:
        return {I::Nop{}};  // durable instructions are not this module's yet
      default:
        break;
    }
    // Any opcode not handled above is replaced by a random plain instruction, not rebuilt as the
    // one drawn.
    return plain_instruction();
  }

  // Builds 1 to 3 functions with ids 0, 5 and 10, so ids differ from their positions. Each has 1
  // to 24 instructions, 0 to 2 params and more locals than params, so below(locals) always has a
  // range.
  Artifact artifact() {
    std::uint32_t functions = 1 + below(3);
    std::vector<FuncId> ids;
    for (std::uint32_t i = 0; i < functions; ++i) ids.push_back(i * 5);
    ArtifactBuilder builder;
    builder.semantics(chance(2) ? kTs : kPy);
    for (FuncId id : ids) {
      std::uint32_t count = 1 + below(24);
      std::uint32_t params = below(3);
      std::uint32_t locals = params + 1 + below(3);
      FunctionBuilder f(id);
      f.params(params).locals(locals);
      for (std::uint32_t i = 0; i < count; ++i) f.emit(instruction(count, locals, ids).operands);
      builder.function(f);
    }
    return builder.build();
  }

  // Damages one part of a running continuation.
  void damage(Continuation& c) {
    switch (below(10)) {
      case 0:
        if (!c.frames.empty()) c.frames.back().pc = below(40);
        break;
      case 1:
        if (!c.frames.empty()) c.frames.back().func_id = below(12);
        break;
      case 2:
        if (!c.frames.empty()) c.frames.back().locals.resize(below(4));
        break;
      case 3:
        c.stack.push_back(value());
        break;
      case 4:
        if (!c.heap.empty()) c.heap[below(static_cast<std::uint32_t>(c.heap.size()))] = cell();
        break;
      case 5:
        c.heap.push_back(cell());
        break;
      case 6:
        c.try_stack.push_back(TryHandler{below(40), std::nullopt, below(8), below(5)});
        break;
      case 7:
        c.iterating.push_back(below(12));
        break;
      case 8:
        c.func_refs.assign(1 + below(12), std::optional<std::uint32_t>(below(20)));
        break;
      default:
        // Either drops every frame or sets the status to one of the first six enumerators.
        if (chance(2))
          c.frames.clear();
        else
          c.status = static_cast<ExecutionStatus>(below(6));
        break;
    }
  }

 private:
  // Mirrors value() without references, since a constant cannot hold one.
  nrx_ir::ConstValue constant() {
    switch (below(5)) {
      case 0:
        return {nrx_ir::ConstValue::Undefined{}};
      case 1:
        return {nrx_ir::ConstValue::Null{}};
      case 2:
        return {chance(2)};
      case 3:
        return {number()};
      default:
        return {std::string(chance(2) ? "a" : "")};
    }
  }

  // Cells of every kind, including an Env whose second slot is 0xFFFFFFFF, a closure over a
  // possibly missing function, and a hole.
  HeapCell cell() {
    switch (below(6)) {
      case 0:
        return {HeapCell::Object{{"a", value()}}};
      case 1:
        return {HeapCell::Array{value(), value()}};
      case 2:
        return {HeapCell::Cell{value()}};
      case 3:
        return {HeapCell::Env{{below(20), 0xFFFFFFFFu}}};
      case 4:
        return {HeapCell::Closure{below(12), below(20)}};
      default:
        return {HeapCell::Hole{}};
    }
  }

  // Any instruction without operands.
  Instruction plain_instruction() {
    // Opcodes whose operand alternative needs no arguments.
    static constexpr Opcode plain[] = {
        Opcode::Nop,         Opcode::Pop,       Opcode::NewObject, Opcode::NewArray, Opcode::ArrayPush,
        Opcode::StrictEq,    Opcode::StrictNeq, Opcode::Lt,        Opcode::Le,       Opcode::Gt,
        Opcode::Ge,          Opcode::Not,       Opcode::Return,    Opcode::Add,      Opcode::Sub,
        Opcode::Mul,         Opcode::Div,       Opcode::Rem,       Opcode::Neg,      Opcode::Pow,
        Opcode::FloorDiv,    Opcode::GetIndex,  Opcode::SetIndex,  Opcode::Length,   Opcode::WatchIter,
        Opcode::UnwatchIter, Opcode::Same,      Opcode::NewCell,   Opcode::Throw,    Opcode::PopTry};
    Instruction::Operands operands;
    emplace_tag(operands, static_cast<std::size_t>(plain[below(std::size(plain))]),
                std::make_index_sequence<nrx_ir::kOpcodeCount>{});
    return {operands};
  }

  // Walks every tag at compile time and emplaces the one equal to `tag`. If that alternative had
  // no default constructor, nothing would be emplaced and `operands` would keep its default first
  // alternative.
  template <std::size_t... Tags>
  static void emplace_tag(Instruction::Operands& operands, std::size_t tag, std::index_sequence<Tags...>) {
    auto one = [&]<std::size_t Tag>() {
      using T = std::variant_alternative_t<Tag, Instruction::Operands>;
      if constexpr (std::is_default_constructible_v<T>) {
        if (tag == Tag) operands.emplace<Tag>();
      }
    };
    (one.template operator()<Tags>(), ...);
  }

  std::mt19937 rng_;
};

// How drive_randomly ends when a continuation it holds cannot be written, or
// written but not read back.
constexpr std::string_view kUnencodable = "encode failed";
constexpr std::string_view kUndecodable = "decode failed";

// Answers checkpoints at random with a confirmation or an ack, re-enters
// after budget stops, and sometimes moves the continuation through its JSON
// form into a resumed engine. Returns the final outcome's text, or how the
// drive ended otherwise: "refused", a refused resume's message, "still running".
std::string drive_randomly(Fuzzer& fuzz, const Artifact& artifact, Engine engine) {
  // At most 24 calls, after which the drive reports "still running".
  for (int call = 0; call < 24; ++call) {
    // One call in four gets a budget of 0 to 3, so runs stop mid-way and are re-entered.
    auto outcome = engine.run_until_host(fuzz.chance(4) ? fuzz.below(4) : kDriverBudget);
    if (const auto* request = outcome.get_if<EngineOutcome::Request>()) {
      const auto* persist = request->request.get_if<HostRequest::PersistCheckpoint>();
      // Any request other than a checkpoint ends the drive with its text.
      if (!persist) return show(outcome);
      // One time in three an ack, otherwise a confirmation of exactly the revision asked for.
      auto response = fuzz.chance(3) ? HostResponse::ack() : HostResponse::persist_confirmed(persist->revision);
      if (!engine.apply_host_response(response)) return "refused";
    } else if (outcome.kind() != EngineOutcome::Kind::BudgetExhausted) {
      return show(outcome);
    }
    // One time in four the continuation goes through JSON: the encoding must decode, while a
    // refused resume ends the drive with its message.
    if (fuzz.chance(4)) {
      auto text = nrx_state::encode::encode_continuation(engine.continuation);
      if (!text) return std::string(kUnencodable);
      auto decoded = nrx_state::encode::decode_continuation(*text);
      EXPECT_TRUE(decoded) << *text;
      if (!decoded) return std::string(kUndecodable);
      auto resumed = Engine::resume(artifact, std::move(*decoded), nrx_ir::EngineCaps::current());
      if (!resumed) return resumed.error().display();
      // From here the resumed engine replaces the one driven so far.
      engine = std::move(*resumed);
    }
  }
  return "still running";
}

// The fixed seed makes every run draw the same 2000 artifacts; argument lists hold 0 to 2 arrays
// [1].
TEST(Fuzz, RandomProgramsEndCleanly) {
  Fuzzer fuzz(20240601);
  int started = 0;
  for (int i = 0; i < 2000; ++i) {
    Artifact artifact = fuzz.artifact();
    std::vector<Value> args(fuzz.below(3), Value::array({Value::number(1)}));
    auto engine = Engine::start_with_args(artifact, "fuzz", nrx_ir::EngineCaps::current(), args);
    if (!engine) continue;  // refused by validation or argument binding
    ++started;
    drive_randomly(fuzz, artifact, std::move(*engine));
  }
  // More than half the random artifacts must pass validation and argument binding.
  EXPECT_GT(started, 1000);
}

// A damaged continuation ends in an engine error (a failed outcome, a refused
// answer or resume) or in a clean run, and whatever of it the engine keeps
// running can be written and read back.
TEST(Fuzz, DamagedContinuationsEndCleanly) {
  Fuzzer fuzz(7);
  int started = 0;
  for (int i = 0; i < 2000; ++i) {
    Artifact artifact = fuzz.artifact();
    auto engine = Engine::start_with_args(artifact, "fuzz", nrx_ir::EngineCaps::current(), {});
    if (!engine) continue;
    ++started;
    // A budget of 0 to 11 gives the continuation some state before it is damaged.
    engine->run_until_host(fuzz.below(12));
    for (std::uint32_t n = 1 + fuzz.below(3); n > 0; --n) fuzz.damage(engine->continuation);
    // Drops any pending request, so the next call runs the damaged continuation instead of handing
    // the request back.
    engine->outstanding.reset();
    const std::string end = drive_randomly(fuzz, artifact, std::move(*engine));
    // Only the two JSON endings are checked; every other ending is allowed.
    EXPECT_NE(end, kUnencodable) << i;
    EXPECT_NE(end, kUndecodable) << i;
  }
  EXPECT_GT(started, 1000);
}

}  // namespace
}  // namespace nrx_core::test
