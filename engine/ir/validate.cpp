/*
 * Checks an artifact in two stages, and each stage returns at its first fault, so the order of
 * checks decides which error a caller sees. The envelope is checked first, against the engine's
 * caps: the format version, a non-empty hash and frontend id, a semantics string in the supported
 * list, and each required feature and host capability. The program is checked only if the envelope
 * passes. That stage bounds the function count, collects every function id up front, then walks
 * the functions in order: duplicate id, shape, and then each instruction through a shared Context.
 * The entry id is checked last.
 */
#include "engine/ir/validate.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/core.h>

namespace nrx_ir::validate {
namespace {

constexpr std::string_view kParamCountExceedsLocals = "function {} param_count {} exceeds local_count {}";
constexpr std::string_view kTooManyDefaults = "function {} has more defaults than parameters";
constexpr std::string_view kDurableOutsideEntry = "durable operations are only allowed in the program entry";
constexpr std::string_view kComputeNeedsFeature = "arithmetic, indexing, and calls require lang.compute";
constexpr std::string_view kForkNeedsGroups = "Fork requires durable.concurrent_group";
constexpr std::string_view kJoinNeedsGroups = "JoinAll or JoinAny requires durable.concurrent_group";

constexpr std::string_view kComputeFeature = "lang.compute";
constexpr std::string_view kGroupFeature = "durable.concurrent_group";

using Check = std::expected<void, IrError>;

// Wraps a fault kind as the unexpected arm of a Check; `invalid` does the same for a free-text
// Invalid message.
std::unexpected<IrError> fail(IrError::Kind kind) { return std::unexpected(IrError{std::move(kind)}); }

std::unexpected<IrError> invalid(std::string_view message) { return fail(IrError::Invalid{std::string(message)}); }

// Matches on an exact, case-sensitive `name` field, so "Lang.compute" does not match
// "lang.compute"; it works for any range whose entries have such a field.
bool contains(const auto& list, std::string_view name) {
  return std::ranges::any_of(list, [name](const auto& entry) { return entry.name == name; });
}

Check check_envelope(const Envelope& envelope, const EngineCaps& caps) {
  if (envelope.engine_format_version != kSupportedFormatVersion) {
    return fail(IrError::UnsupportedFormatVersion{envelope.engine_format_version, kSupportedFormatVersion});
  }
  if (envelope.artifact_hash.empty()) return fail(IrError::EmptyArtifactHash{});
  if (envelope.frontend_id.empty()) return fail(IrError::EmptyFrontendId{});
  if (std::ranges::find(kSupportedSemantics, envelope.language_semantics_version) == kSupportedSemantics.end()) {
    return fail(IrError::UnsupportedSemantics{envelope.language_semantics_version});
  }
  for (const EngineFeature& feature : envelope.required_engine_features) {
    // A feature passes only if its name is known and the caps also offer it, so an unknown name
    // that the caps happen to offer still fails.
    if (!EngineFeature::is_known(feature.name) || !caps.engine_features.contains(feature.name)) {
      return fail(IrError::UnsupportedEngineFeature{feature.name});
    }
  }
  for (const HostCapability& capability : envelope.required_host_capabilities) {
    if (!HostCapability::is_known(capability.name) || !contains(caps.host_capabilities, capability.name)) {
      return fail(IrError::UnsupportedHostCapability{capability.name});
    }
  }
  return {};
}

// What every instruction check needs to know about the artifact as a whole.
struct Context {
  const Function& function;
  FuncId entry;
  // Holds the ids of all functions in the program, not just those already checked, so a Call may
  // name a function that comes later.
  const std::set<FuncId>& function_ids;
  // True only when the artifact's own required features list lang.compute; the engine offering it
  // is not enough.
  bool requires_compute;
  bool requires_groups;
};

// Relies on the Opcode enumerators from Effect through JoinAny being declared together; an opcode
// declared between them would count as durable.
bool is_durable(Opcode op) { return op >= Opcode::Effect && op <= Opcode::JoinAny; }

// Call is tested on its own because it is not in the Add..LoadFunc run of enumerators.
bool is_compute(Opcode op) { return op == Opcode::Call || (op >= Opcode::Add && op <= Opcode::LoadFunc); }

std::uint64_t instruction_count(const Function& function) { return function.instructions.size(); }

Check check_instruction_targets(const Instruction& instruction, const Context& context) {
  // A target must index an existing instruction: with 2 instructions, target 1 passes and target 2
  // fails.
  for (Pc target : instruction.jump_targets()) {
    if (target >= instruction_count(context.function)) {
      return fail(IrError::JumpOutOfRange{context.function.id, target, instruction_count(context.function)});
    }
  }
  return {};
}

Check check_operands(const Instruction& instruction, const Context& context) {
  const Function& function = context.function;
  if (auto* call = std::get_if<Instruction::Call>(&instruction.operands)) {
    // A missing callee is reported as MissingEntry with the callee's id.
    if (!context.function_ids.contains(call->func)) return fail(IrError::MissingEntry{call->func});
  }
  // LoadLocal and StoreLocal share one bound check through this pointer; a local must be below
  // local_count, so local_count 2 allows only 0 and 1.
  const std::uint32_t* local = nullptr;
  if (auto* load = std::get_if<Instruction::LoadLocal>(&instruction.operands)) local = &load->local;
  if (auto* store = std::get_if<Instruction::StoreLocal>(&instruction.operands)) local = &store->local;
  if (local != nullptr && *local >= function.local_count) {
    return fail(IrError::LocalOutOfRange{function.id, *local, function.local_count});
  }
  if (auto* fork = std::get_if<Instruction::Fork>(&instruction.operands)) {
    // The branch count must be in 1..32, and it is checked before the group feature, so Fork{0}
    // without the feature reports the limit.
    if (fork->count < 1 || fork->count > kMaxJoinBranches) {
      return fail(IrError::LimitExceeded{"join branches", fork->count, kMaxJoinBranches});
    }
    if (!context.requires_groups) return invalid(kForkNeedsGroups);
  }
  if (instruction.opcode() == Opcode::JoinAll || instruction.opcode() == Opcode::JoinAny) {
    if (!context.requires_groups) return invalid(kJoinNeedsGroups);
  }
  if (auto* constant = std::get_if<Instruction::LoadConst>(&instruction.operands)) {
    // Only string constants are bounded, and by their byte count; other constant kinds pass.
    if (auto* text = std::get_if<std::string>(&constant->value.value); text && text->size() > kMaxStringLength) {
      return fail(IrError::LimitExceeded{"string length", text->size(), kMaxStringLength});
    }
  }
  const std::string* key = nullptr;
  if (auto* set = std::get_if<Instruction::SetProp>(&instruction.operands)) key = &set->key;
  if (auto* get = std::get_if<Instruction::GetProp>(&instruction.operands)) key = &get->key;
  if (key != nullptr && key->size() > kMaxStringLength) {
    return fail(IrError::LimitExceeded{"key length", key->size(), kMaxStringLength});
  }
  // The id is only bounded here and is not looked up among the program's functions.
  if (auto* load = std::get_if<Instruction::LoadFunc>(&instruction.operands); load && load->func > kMaxLoadFuncId) {
    return fail(IrError::LimitExceeded{"LoadFunc function id", load->func, kMaxLoadFuncId});
  }
  return {};
}

Check check_instruction(const Instruction& instruction, const Context& context) {
  Opcode op = instruction.opcode();
  // Placement comes first, so a durable opcode outside the entry fails before any feature, target
  // or operand check.
  if (is_durable(op) && context.function.id != context.entry) {
    return invalid(kDurableOutsideEntry);
  }
  if (is_compute(op) && !context.requires_compute) return invalid(kComputeNeedsFeature);
  if (auto checked = check_instruction_targets(instruction, context); !checked) return checked;
  return check_operands(instruction, context);
}

// The checks of one function that come before its instructions.
Check check_function_shape(const Function& function) {
  // This runs before the locals limit, so 5000 params with 4097 locals reports this message rather
  // than the limit.
  if (function.param_count > function.local_count) {
    return invalid(fmt::format(kParamCountExceedsLocals, function.id, function.param_count,
                               function.local_count));
  }
  if (function.local_count > kMaxLocals) {
    return fail(IrError::LimitExceeded{"local_count", function.local_count, kMaxLocals});
  }
  if (instruction_count(function) > kMaxInstructions) {
    return fail(IrError::LimitExceeded{"instruction count", instruction_count(function), kMaxInstructions});
  }
  // Spans must pair one-to-one with instructions; both too few and too many fail, and the error
  // carries the span count.
  if (function.spans.size() != function.instructions.size()) {
    return fail(IrError::MissingSpan{function.id, function.spans.size()});
  }
  if (function.param_defaults.size() > function.param_count) {
    return invalid(fmt::format(kTooManyDefaults, function.id));
  }
  return {};
}

Check check_program(const artifact::Program& program, const Envelope& envelope) {
  if (program.functions.empty()) return fail(IrError::NoFunctions{});
  if (program.functions.size() > kMaxFunctions) {
    return fail(IrError::LimitExceeded{"function count", program.functions.size(), kMaxFunctions});
  }
  // All ids are gathered before any function is checked, so forward calls resolve; earlier_ids
  // then finds duplicates in program order.
  std::set<FuncId> all_ids;
  for (const Function& function : program.functions) all_ids.insert(function.id);
  const bool requires_compute = contains(envelope.required_engine_features, kComputeFeature);
  const bool requires_groups = contains(envelope.required_engine_features, kGroupFeature);
  std::set<FuncId> earlier_ids;
  for (const Function& function : program.functions) {
    // A duplicate is reported before that function's own shape is looked at.
    if (!earlier_ids.insert(function.id).second) return fail(IrError::DuplicateFunction{function.id});
    if (auto checked = check_function_shape(function); !checked) return checked;
    Context context{function, program.entry, all_ids, requires_compute, requires_groups};
    for (const Instruction& instruction : function.instructions) {
      if (auto checked = check_instruction(instruction, context); !checked) return checked;
    }
  }
  // Instruction faults in any function win over a missing entry, because the entry is only looked
  // up after every function has passed.
  if (!all_ids.contains(program.entry)) return fail(IrError::MissingEntry{program.entry});
  return {};
}

}  // namespace

// The program is inspected only after the whole envelope passes, so an envelope fault wins over an
// empty program.
std::expected<void, IrError> validate(const Artifact& artifact, const EngineCaps& caps) {
  if (auto checked = check_envelope(artifact.envelope, caps); !checked) return checked;
  return check_program(artifact.program, artifact.envelope);
}

}  // namespace nrx_ir::validate
