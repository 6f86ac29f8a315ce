/*
 * Lookups over the artifact model: opcode names to tags, each instruction's jump targets, and
 * functions by id, all done as linear scans.
 */
#include "engine/ir/artifact.hpp"

#include <algorithm>

namespace nrx_ir {

std::optional<Opcode> parse_opcode(std::string_view name) {
  auto it = std::find(kOpcodeNames.begin(), kOpcodeNames.end(), name);
  if (it == kOpcodeNames.end()) return std::nullopt;
  // A name's position in kOpcodeNames is its opcode value, and matching is exact, so a name in a
  // different case matches nothing.
  return static_cast<Opcode>(it - kOpcodeNames.begin());
}

std::vector<Pc> Instruction::jump_targets() const {
  switch (opcode()) {
    case Opcode::Jump: return {std::get<Jump>(operands).target};
    case Opcode::JumpIfTrue: return {std::get<JumpIfTrue>(operands).target};
    case Opcode::JumpIfFalse: return {std::get<JumpIfFalse>(operands).target};
    // Only join_pc is a target; the count operand is not a pc.
    case Opcode::Fork: return {std::get<Fork>(operands).join_pc};
    case Opcode::PushTry: {
      const auto& push = std::get<PushTry>(operands);
      // Catch comes first, then finally when one is present.
      if (push.finally) return {push.catch_, *push.finally};
      return {push.catch_};
    }
    default: return {};
  }
}

const Function* Artifact::function(FuncId id) const {
  auto it = std::find_if(program.functions.begin(), program.functions.end(),
                         [id](const Function& f) { return f.id == id; });
  return it == program.functions.end() ? nullptr : &*it;
}

}  // namespace nrx_ir
