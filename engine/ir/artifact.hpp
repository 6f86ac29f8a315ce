// The in-memory model of a program artifact. Made by the reader, validated
// once, then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ir/caps.hpp"
#include "engine/ir/instruction.hpp"

namespace nrx_ir {

struct RuntimeModule {
  std::string id;
  std::string kind;
  bool operator==(const RuntimeModule&) const = default;
};

struct Envelope {
  std::string artifact_hash;
  std::string frontend_id;
  std::string frontend_version;
  std::string language_semantics_version;
  std::uint32_t engine_format_version = 0;
  std::vector<EngineFeature> required_engine_features;
  std::vector<HostCapability> required_host_capabilities;
  std::vector<RuntimeModule> runtime_modules;
  bool operator==(const Envelope&) const = default;
};

struct SourceSpan {
  std::string file;
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  bool operator==(const SourceSpan&) const = default;
};

struct Function {
  FuncId id = 0;
  std::string name;
  std::uint32_t param_count = 0;
  std::uint32_t local_count = 0;
  // Entry i is the default of parameter i; may be shorter than param_count.
  std::vector<std::optional<ConstValue>> param_defaults;
  std::vector<Instruction> instructions;
  // Parallel to instructions.
  std::vector<std::optional<SourceSpan>> spans;
  bool operator==(const Function&) const = default;
};

namespace artifact {

struct Program {
  // Artifact order; it matters only where the first match wins.
  std::vector<Function> functions;
  FuncId entry = 0;
  bool operator==(const Program&) const = default;
};

}  // namespace artifact

struct Artifact {
  Envelope envelope;
  artifact::Program program;

  // The first function with this id, in list order, or null.
  const Function* function(FuncId id) const;

  bool operator==(const Artifact&) const = default;
};

}  // namespace nrx_ir
