// The instruction set: 55 instructions with fixed tags (their order here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/variant.hpp"


namespace nrx_ir {

// Chosen by the compiler; functions are found by id, never by position.
using FuncId = std::uint32_t;
// Position of an instruction in its function's instruction list.
using Pc = std::uint32_t;

// A constant of the program. NaN and the infinities are allowed numbers.
struct ConstValue {
  // Undefined and Null are empty tags so each gets its own variant alternative.
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // Enumerators follow the variant's alternative order, so kind() can cast index() directly.
  enum class Kind : std::uint8_t { Undefined, Null, Bool, Number, String };

  std::variant<Undefined, Null, bool, double, std::string> value;

  // For example, a value holding a double has index 3, which casts to Kind::Number.
  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const ConstValue&) const = default;
};
// The Names pairs list the alternative each Kind names.
static_assert(nrx_base::kinds_name_alternatives<
    decltype(ConstValue::value),
    nrx_base::Names<ConstValue::Kind::Undefined, ConstValue::Undefined>,
    nrx_base::Names<ConstValue::Kind::Null, ConstValue::Null>,
    nrx_base::Names<ConstValue::Kind::Bool, bool>,
    nrx_base::Names<ConstValue::Kind::Number, double>,
    nrx_base::Names<ConstValue::Kind::String, std::string>>);

// Tags of the instructions, in variant order.
enum class Opcode : std::uint8_t {
  // Order must match the Operands variant, because opcode() casts the variant index straight to
  // this enum.
  Nop, Jump, JumpIfTrue, JumpIfFalse, LoadLocal, StoreLocal, LoadConst, Pop,
  NewObject, SetProp, GetProp, NewArray, ArrayPush, StrictEq, StrictNeq, Lt,
  Le, Gt, Ge, Not, Return, Call, Effect, Sleep,
  WaitForEvent, Invoke, Fork, JoinAll, JoinAny, ArrayIndex, Add, Sub,
  Mul, Div, Rem, Neg, Pow, FloorDiv, GetIndex, SetIndex,
  Length, WatchIter, UnwatchIter, Same, NewCell, NewEnv, NewClosure, EnvGet,
  EnvSet, EnvSlot, CallClosure, LoadFunc, Throw, PushTry, PopTry
};

// Checked against the variant size below; kOpcodeNames and every_instruction in the tests are
// sized by it too.
inline constexpr std::size_t kOpcodeCount = 55;

// The instruction names as artifacts spell them, indexed by tag.
inline constexpr std::array<std::string_view, kOpcodeCount> kOpcodeNames = {
    "Nop", "Jump", "JumpIfTrue", "JumpIfFalse", "LoadLocal", "StoreLocal",
    "LoadConst", "Pop", "NewObject", "SetProp", "GetProp", "NewArray",
    "ArrayPush", "StrictEq", "StrictNeq", "Lt", "Le", "Gt",
    "Ge", "Not", "Return", "Call", "Effect", "Sleep",
    "WaitForEvent", "Invoke", "Fork", "JoinAll", "JoinAny", "ArrayIndex",
    "Add", "Sub", "Mul", "Div", "Rem", "Neg",
    "Pow", "FloorDiv", "GetIndex", "SetIndex", "Length", "WatchIter",
    "UnwatchIter", "Same", "NewCell", "NewEnv", "NewClosure", "EnvGet",
    "EnvSet", "EnvSlot", "CallClosure", "LoadFunc", "Throw", "PushTry",
    "PopTry",
};

// Indexes the table with no range check, so it needs an Opcode holding one of the 55 declared
// values.
inline std::string_view opcode_name(Opcode opcode) { return kOpcodeNames[static_cast<std::size_t>(opcode)]; }
std::optional<Opcode> parse_opcode(std::string_view name);

// One instruction: operands holds exactly one alternative, and that alternative is both the
// instruction's kind and its operand data.
struct Instruction {
  struct Nop {
    bool operator==(const Nop&) const = default;
  };
  struct Jump {
    // A position in the same function's instruction list.
    Pc target;
    bool operator==(const Jump&) const = default;
  };
  struct JumpIfTrue {
    Pc target;
    bool operator==(const JumpIfTrue&) const = default;
  };
  struct JumpIfFalse {
    Pc target;
    bool operator==(const JumpIfFalse&) const = default;
  };
  struct LoadLocal {
    std::uint32_t local;
    bool operator==(const LoadLocal&) const = default;
  };
  struct StoreLocal {
    std::uint32_t local;
    bool operator==(const StoreLocal&) const = default;
  };
  struct LoadConst {
    ConstValue value;
    bool operator==(const LoadConst&) const = default;
  };
  struct Pop {
    bool operator==(const Pop&) const = default;
  };
  struct NewObject {
    bool operator==(const NewObject&) const = default;
  };
  struct SetProp {
    std::string key;
    bool operator==(const SetProp&) const = default;
  };
  struct GetProp {
    std::string key;
    bool operator==(const GetProp&) const = default;
  };
  struct NewArray {
    bool operator==(const NewArray&) const = default;
  };
  struct ArrayPush {
    bool operator==(const ArrayPush&) const = default;
  };
  struct StrictEq {
    bool operator==(const StrictEq&) const = default;
  };
  struct StrictNeq {
    bool operator==(const StrictNeq&) const = default;
  };
  struct Lt {
    bool operator==(const Lt&) const = default;
  };
  struct Le {
    bool operator==(const Le&) const = default;
  };
  struct Gt {
    bool operator==(const Gt&) const = default;
  };
  struct Ge {
    bool operator==(const Ge&) const = default;
  };
  struct Not {
    bool operator==(const Not&) const = default;
  };
  struct Return {
    bool operator==(const Return&) const = default;
  };
  struct Call {
    // Names the callee by id, not by position in the function list.
    FuncId func;
    std::uint32_t argc;
    bool operator==(const Call&) const = default;
  };
  struct Effect {
    // The decoder leaves this false when the artifact has no has_input key.
    bool has_input = false;
    bool operator==(const Effect&) const = default;
  };
  struct Sleep {
    bool operator==(const Sleep&) const = default;
  };
  struct WaitForEvent {
    bool operator==(const WaitForEvent&) const = default;
  };
  struct Invoke {
    // The decoder leaves this 0 when the artifact has no arg_count key.
    std::uint32_t arg_count = 0;
    bool operator==(const Invoke&) const = default;
  };
  struct Fork {
    std::uint32_t count;
    Pc join_pc;
    bool operator==(const Fork&) const = default;
  };
  struct JoinAll {
    bool operator==(const JoinAll&) const = default;
  };
  struct JoinAny {
    bool operator==(const JoinAny&) const = default;
  };
  struct ArrayIndex {
    std::uint32_t index;
    bool operator==(const ArrayIndex&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Sub {
    bool operator==(const Sub&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Div {
    bool operator==(const Div&) const = default;
  };
  struct Rem {
    bool operator==(const Rem&) const = default;
  };
  struct Neg {
    bool operator==(const Neg&) const = default;
  };
  struct Pow {
    bool operator==(const Pow&) const = default;
  };
  struct FloorDiv {
    bool operator==(const FloorDiv&) const = default;
  };
  struct GetIndex {
    bool operator==(const GetIndex&) const = default;
  };
  struct SetIndex {
    bool operator==(const SetIndex&) const = default;
  };
  struct Length {
    bool operator==(const Length&) const = default;
  };
  struct WatchIter {
    bool operator==(const WatchIter&) const = default;
  };
  struct UnwatchIter {
    bool operator==(const UnwatchIter&) const = default;
  };
  struct Same {
    bool operator==(const Same&) const = default;
  };
  struct NewCell {
    bool operator==(const NewCell&) const = default;
  };
  struct NewEnv {
    std::uint32_t count;
    bool operator==(const NewEnv&) const = default;
  };
  struct NewClosure {
    FuncId func;
    bool operator==(const NewClosure&) const = default;
  };
  struct EnvGet {
    std::uint32_t index;
    bool operator==(const EnvGet&) const = default;
  };
  struct EnvSet {
    std::uint32_t index;
    bool operator==(const EnvSet&) const = default;
  };
  struct EnvSlot {
    std::uint32_t index;
    bool operator==(const EnvSlot&) const = default;
  };
  struct CallClosure {
    std::uint32_t argc;
    bool operator==(const CallClosure&) const = default;
  };
  struct LoadFunc {
    FuncId func;
    bool operator==(const LoadFunc&) const = default;
  };
  struct Throw {
    bool operator==(const Throw&) const = default;
  };
  struct PushTry {
    // Trailing underscore because catch is a C++ keyword; artifacts spell the key catch.
    Pc catch_;
    // std::nullopt when the artifact writes finally as null; the key itself must still be present.
    std::optional<Pc> finally;
    bool operator==(const PushTry&) const = default;
  };
  struct PopTry {
    bool operator==(const PopTry&) const = default;
  };

  using Operands = std::variant<Nop, Jump, JumpIfTrue, JumpIfFalse, LoadLocal, StoreLocal,
                                LoadConst, Pop, NewObject, SetProp, GetProp, NewArray,
                                ArrayPush, StrictEq, StrictNeq, Lt, Le, Gt,
                                Ge, Not, Return, Call, Effect, Sleep,
                                WaitForEvent, Invoke, Fork, JoinAll, JoinAny, ArrayIndex,
                                Add, Sub, Mul, Div, Rem, Neg,
                                Pow, FloorDiv, GetIndex, SetIndex, Length, WatchIter,
                                UnwatchIter, Same, NewCell, NewEnv, NewClosure, EnvGet,
                                EnvSet, EnvSlot, CallClosure, LoadFunc, Throw, PushTry,
                                PopTry>;

  // Alternatives appear in Opcode order, so index() is the tag.
  Operands operands;

  Opcode opcode() const { return static_cast<Opcode>(operands.index()); }

  // The positions other than the next one that this instruction names:
  // jump targets, a fork's join, a try's catch then finally.
  std::vector<Pc> jump_targets() const;

  bool operator==(const Instruction&) const = default;
};

// Adding an alternative without raising kOpcodeCount fails to compile here.
static_assert(std::variant_size_v<Instruction::Operands> == kOpcodeCount);

}  // namespace nrx_ir
