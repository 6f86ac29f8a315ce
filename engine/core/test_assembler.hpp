// An assembler for artifacts built in code, for tests and benchmarks:
//   program(FunctionBuilder().num(1).num(2).add().ret())
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ir/artifact.hpp"
#include "engine/ir/caps.hpp"

namespace nrx_core::test {

using nrx_ir::Artifact;
using nrx_ir::ConstValue;
using nrx_ir::FuncId;
using nrx_ir::Instruction;
using nrx_ir::Pc;

// Language semantics version strings for ArtifactBuilder::semantics and program(). blank() starts
// every artifact with kTs.
inline constexpr std::string_view kTs = "ts.subset.v1";
inline constexpr std::string_view kPy = "py.subset.v1";
inline constexpr std::string_view kRust = "rust.subset.v1";

// A position in a function's code. Made by `label()` at the current position
// (for backward jumps) or by `forward()` and placed later with `place()`.
struct Label {
  // Index into the positions_ of the FunctionBuilder that made it. A Label means nothing to any
  // other builder.
  std::size_t id = 0;
};

// Assembles one function: `FunctionBuilder(0).num(1).num(2).add().ret()`.
// The local count defaults to the parameters and every local slot the code
// names; set it with `locals()` when a closure needs room for its environment.
class FunctionBuilder {
 public:
  // The default name is "f" followed by the id, so FunctionBuilder(3) is named "f3".
  explicit FunctionBuilder(FuncId id = 0) {
    function_.id = id;
    function_.name = "f" + std::to_string(id);
  }

  FunctionBuilder& name(std::string name) {
    function_.name = std::move(name);
    return *this;
  }
  FunctionBuilder& params(std::uint32_t count) {
    function_.param_count = count;
    return *this;
  }
  // When set, this replaces the count that build() would otherwise compute from params and used
  // locals.
  FunctionBuilder& locals(std::uint32_t count) {
    local_count_ = count;
    return *this;
  }
  FunctionBuilder& defaults(std::vector<std::optional<ConstValue>> defaults) {
    function_.param_defaults = std::move(defaults);
    return *this;
  }

  // The index the next emitted instruction will get, which equals the current instruction count.
  Pc here() const { return static_cast<Pc>(function_.instructions.size()); }
  // Records the current position at once, so the label marks the next instruction emitted. It is
  // meant for backward jumps.
  Label label() {
    positions_.push_back(here());
    return Label{positions_.size() - 1};
  }
  // The position stays nullopt until place(). A label never placed resolves at build() to one past
  // the last instruction.
  Label forward() {
    positions_.push_back(std::nullopt);
    return Label{positions_.size() - 1};
  }
  // Overwrites any earlier position, so placing a label twice keeps the last place. This works for
  // labels from label() too.
  FunctionBuilder& place(Label label) {
    positions_[label.id] = here();
    return *this;
  }

  // Any instruction, operands spelled out.
  FunctionBuilder& emit(Instruction::Operands operands) {
    function_.instructions.push_back(Instruction{std::move(operands)});
    return *this;
  }

  // The source position of the instruction emitted last, as a compiler
  // writes it; instructions without one have no span.
  FunctionBuilder& at(std::uint32_t line, std::uint32_t column, std::string file = "src/a.ts") {
    // The resize pads spans for earlier instructions with default, spanless entries. It must
    // follow at least one emit, since back() needs an element.
    function_.spans.resize(function_.instructions.size());
    function_.spans.back() = nrx_ir::SourceSpan{std::move(file), line, column, line, column + 1};
    return *this;
  }

  // Constants.
  FunctionBuilder& num(double n) { return emit(I::LoadConst{ConstValue{n}}); }
  FunctionBuilder& str(std::string s) { return emit(I::LoadConst{ConstValue{std::move(s)}}); }
  FunctionBuilder& boolean(bool b) { return emit(I::LoadConst{ConstValue{b}}); }
  FunctionBuilder& undef() { return emit(I::LoadConst{ConstValue{ConstValue::Undefined{}}}); }
  FunctionBuilder& null() { return emit(I::LoadConst{ConstValue{ConstValue::Null{}}}); }

  // Control flow, to a label or to an absolute position.
  FunctionBuilder& nop() { return emit(I::Nop{}); }
  // Label jumps emit a placeholder target of 0 and record a fixup that build() patches, so a
  // forward label can be placed after the jump.
  FunctionBuilder& jump(Label to) { return fixed(I::Jump{0}, to); }
  FunctionBuilder& jump_if_true(Label to) { return fixed(I::JumpIfTrue{0}, to); }
  FunctionBuilder& jump_if_false(Label to) { return fixed(I::JumpIfFalse{0}, to); }
  // These overloads take absolute positions and record no fixup.
  FunctionBuilder& jump(Pc to) { return emit(I::Jump{to}); }
  FunctionBuilder& jump_if_true(Pc to) { return emit(I::JumpIfTrue{to}); }
  FunctionBuilder& jump_if_false(Pc to) { return emit(I::JumpIfFalse{to}); }

  FunctionBuilder& load(std::uint32_t local) { return emit(I::LoadLocal{local}); }
  FunctionBuilder& store(std::uint32_t local) { return emit(I::StoreLocal{local}); }
  FunctionBuilder& pop() { return emit(I::Pop{}); }

  FunctionBuilder& new_object() { return emit(I::NewObject{}); }
  FunctionBuilder& set_prop(std::string key) { return emit(I::SetProp{std::move(key)}); }
  FunctionBuilder& get_prop(std::string key) { return emit(I::GetProp{std::move(key)}); }
  FunctionBuilder& new_array() { return emit(I::NewArray{}); }
  FunctionBuilder& array_push() { return emit(I::ArrayPush{}); }
  FunctionBuilder& array_index(std::uint32_t index) { return emit(I::ArrayIndex{index}); }
  FunctionBuilder& get_index() { return emit(I::GetIndex{}); }
  FunctionBuilder& set_index() { return emit(I::SetIndex{}); }
  FunctionBuilder& length() { return emit(I::Length{}); }
  FunctionBuilder& watch_iter() { return emit(I::WatchIter{}); }
  FunctionBuilder& unwatch_iter() { return emit(I::UnwatchIter{}); }

  FunctionBuilder& strict_eq() { return emit(I::StrictEq{}); }
  FunctionBuilder& strict_neq() { return emit(I::StrictNeq{}); }
  FunctionBuilder& same() { return emit(I::Same{}); }
  FunctionBuilder& lt() { return emit(I::Lt{}); }
  FunctionBuilder& le() { return emit(I::Le{}); }
  FunctionBuilder& gt() { return emit(I::Gt{}); }
  FunctionBuilder& ge() { return emit(I::Ge{}); }
  FunctionBuilder& not_() { return emit(I::Not{}); }

  FunctionBuilder& add() { return emit(I::Add{}); }
  FunctionBuilder& sub() { return emit(I::Sub{}); }
  FunctionBuilder& mul() { return emit(I::Mul{}); }
  FunctionBuilder& div() { return emit(I::Div{}); }
  FunctionBuilder& rem() { return emit(I::Rem{}); }
  FunctionBuilder& neg() { return emit(I::Neg{}); }
  FunctionBuilder& pow() { return emit(I::Pow{}); }
  FunctionBuilder& floor_div() { return emit(I::FloorDiv{}); }

  FunctionBuilder& ret() { return emit(I::Return{}); }
  FunctionBuilder& call(FuncId func, std::uint32_t argc) { return emit(I::Call{func, argc}); }
  FunctionBuilder& new_cell() { return emit(I::NewCell{}); }
  FunctionBuilder& new_env(std::uint32_t count) { return emit(I::NewEnv{count}); }
  FunctionBuilder& new_closure(FuncId func) { return emit(I::NewClosure{func}); }
  FunctionBuilder& env_get(std::uint32_t slot) { return emit(I::EnvGet{slot}); }
  FunctionBuilder& env_set(std::uint32_t slot) { return emit(I::EnvSet{slot}); }
  FunctionBuilder& env_slot(std::uint32_t slot) { return emit(I::EnvSlot{slot}); }
  FunctionBuilder& call_closure(std::uint32_t argc) { return emit(I::CallClosure{argc}); }
  FunctionBuilder& load_func(FuncId func) { return emit(I::LoadFunc{func}); }

  FunctionBuilder& throw_() { return emit(I::Throw{}); }
  // The fixup takes here() before emit(), so it points at this PushTry. The finally slot stays
  // nullopt.
  FunctionBuilder& push_try(Label catch_to) {
    fixups_.push_back({here(), catch_to.id, Slot::Catch});
    return emit(I::PushTry{0, std::nullopt});
  }
  // Both fixups name the same instruction. finally starts at 0 rather than nullopt so build() can
  // dereference it when patching.
  FunctionBuilder& push_try(Label catch_to, Label finally_to) {
    fixups_.push_back({here(), catch_to.id, Slot::Catch});
    fixups_.push_back({here(), finally_to.id, Slot::Finally});
    return emit(I::PushTry{0, 0});
  }
  FunctionBuilder& pop_try() { return emit(I::PopTry{}); }

  // Durable operations and groups.
  FunctionBuilder& effect(bool has_input = false) { return emit(I::Effect{has_input}); }
  FunctionBuilder& sleep() { return emit(I::Sleep{}); }
  FunctionBuilder& wait_for_event() { return emit(I::WaitForEvent{}); }
  FunctionBuilder& invoke(std::uint32_t arg_count = 0) { return emit(I::Invoke{arg_count}); }
  // The join label is resolved into the Fork's join_pc at build time; count is emitted as given.
  FunctionBuilder& fork(std::uint32_t count, Label join) { return fixed(I::Fork{count, 0}, join); }
  FunctionBuilder& join_all() { return emit(I::JoinAll{}); }
  FunctionBuilder& join_any() { return emit(I::JoinAny{}); }

  // The finished function. A label never placed points past the end, which
  // validation refuses.
  nrx_ir::Function build() const {
    // Fixups are applied to a copy, so build() stays const and can run repeatedly. Labels placed
    // between calls change later results.
    nrx_ir::Function function = function_;
    for (const Fixup& fixup : fixups_) {
      // An unplaced label (nullopt) becomes here(), the instruction count, which is one past the
      // end.
      Pc target = positions_[fixup.label].value_or(here());
      auto& operands = function.instructions[fixup.at].operands;
      // Each fixup patches whatever operand kind sits at its position. Slot is consulted only for
      // PushTry to choose catch or finally; for jumps and Fork it is ignored.
      if (auto* jump = std::get_if<I::Jump>(&operands)) jump->target = target;
      if (auto* jump = std::get_if<I::JumpIfTrue>(&operands)) jump->target = target;
      if (auto* jump = std::get_if<I::JumpIfFalse>(&operands)) jump->target = target;
      if (auto* fork = std::get_if<I::Fork>(&operands)) fork->join_pc = target;
      if (auto* push = std::get_if<I::PushTry>(&operands)) {
        (fixup.slot == Slot::Catch ? push->catch_ : *push->finally) = target;
      }
    }
    // Example: params(2) with code that stores to local 4 gives max(2, 4 + 1) = 5, unless locals()
    // was called.
    function.local_count = local_count_.value_or(std::max(function.param_count, used_locals(function)));
    // Pads spans to one entry per instruction, so a function that never called at() gets all
    // default spans.
    function.spans.resize(function.instructions.size());
    return function;
  }

 private:
  using I = Instruction;
  // Target marks jump and Fork fixups, while Catch and Finally pick which PushTry field to patch.
  enum class Slot : std::uint8_t { Target, Catch, Finally };
  // at is the instruction index to patch and label is a Label::id.
  struct Fixup {
    Pc at;
    std::size_t label;
    Slot slot;
  };

  FunctionBuilder& fixed(Instruction::Operands operands, Label to) {
    fixups_.push_back({here(), to.id, Slot::Target});
    return emit(std::move(operands));
  }

  // Returns the highest LoadLocal or StoreLocal index plus one, or 0 when there are none.
  // Environment and closure slots are not counted.
  static std::uint32_t used_locals(const nrx_ir::Function& function) {
    std::uint32_t count = 0;
    for (const auto& instruction : function.instructions) {
      if (const auto* load = std::get_if<I::LoadLocal>(&instruction.operands)) count = std::max(count, load->local + 1);
      if (const auto* store = std::get_if<I::StoreLocal>(&instruction.operands))
        count = std::max(count, store->local + 1);
    }
    return count;
  }

  nrx_ir::Function function_;
  std::optional<std::uint32_t> local_count_;
  // Indexed by Label::id. It grows by one for each label() or forward() call.
  std::vector<std::optional<Pc>> positions_;
  std::vector<Fixup> fixups_;
};

// Assembles an artifact that requires every engine feature. The entry is the
// first function added unless set.
class ArtifactBuilder {
 public:
  ArtifactBuilder& semantics(std::string_view version) {
    artifact_.envelope.language_semantics_version = std::string(version);
    return *this;
  }
  ArtifactBuilder& hash(std::string hash) {
    artifact_.envelope.artifact_hash = std::move(hash);
    return *this;
  }
  ArtifactBuilder& entry(FuncId id) {
    entry_ = id;
    return *this;
  }
  // Builds the function at call time, so later changes to that FunctionBuilder are not seen.
  // Duplicate function ids are not checked.
  ArtifactBuilder& function(const FunctionBuilder& function) {
    artifact_.program.functions.push_back(function.build());
    return *this;
  }

  Artifact build() const {
    Artifact artifact = artifact_;
    // The entry is set only when there is at least one function. It defaults to the id of the
    // first function added, which need not be 0.
    if (!artifact.program.functions.empty()) artifact.program.entry = entry_.value_or(artifact.program.functions[0].id);
    return artifact;
  }

 private:
  // The starting envelope: hash "test-artifact", frontend "test" version "1", kTs semantics,
  // engine format 1, and every name in kEngineFeatureNames as a required feature.
  static Artifact blank() {
    Artifact artifact;
    artifact.envelope.artifact_hash = "test-artifact";
    artifact.envelope.frontend_id = "test";
    artifact.envelope.frontend_version = "1";
    artifact.envelope.language_semantics_version = std::string(kTs);
    artifact.envelope.engine_format_version = 1;
    for (std::string_view name : nrx_ir::kEngineFeatureNames) {
      artifact.envelope.required_engine_features.push_back(nrx_ir::EngineFeature{std::string(name)});
    }
    return artifact;
  }

  // Every builder starts from the blank envelope, so only semantics and hash can be changed.
  Artifact artifact_ = blank();
  std::optional<FuncId> entry_;
};

// An artifact of one entry function.
inline Artifact program(const FunctionBuilder& entry, std::string_view semantics = kTs) {
  // The entry is the only function, so build() makes its id the program entry.
  return ArtifactBuilder().semantics(semantics).function(entry).build();
}

}  // namespace nrx_core::test
