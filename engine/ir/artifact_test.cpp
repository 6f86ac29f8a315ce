/*
 * Pins the artifact model's lookups and texts: jump targets for each instruction kind, agreement
 * between opcode names and numeric tags, first-match function lookup, which numbers and strings a
 * ConstValue holds, and the exact display text of each IrError variant listed.
 */
#include "engine/ir/artifact.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ir/error.hpp"

namespace nrx_ir {
namespace {

using I = Instruction;

TEST(Instruction, JumpTargetsInOrder) {
  struct Row {
    Instruction instruction;
    std::vector<Pc> targets;
  };
  // Fork{3, 9} yields only 9 because the count is not a target, PushTry lists catch before
  // finally, and instructions that do not jump yield nothing.
  const std::vector<Row> rows = {
      {{I::Jump{4}}, {4}},
      {{I::JumpIfTrue{5}}, {5}},
      {{I::JumpIfFalse{6}}, {6}},
      {{I::Fork{3, 9}}, {9}},
      {{I::PushTry{7, std::nullopt}}, {7}},
      {{I::PushTry{7, 2}}, {7, 2}},
      {{I::Call{1, 2}}, {}},
      {{I::Return{}}, {}},
      {{I::Throw{}}, {}},
      {{I::PopTry{}}, {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.instruction.jump_targets(), row.targets) << opcode_name(row.instruction.opcode());
  }
}

TEST(Instruction, NamesAndTagsAgree) {
  // Round-trips every tag through its name, so a reordered or misspelled kOpcodeNames entry fails
  // here.
  for (std::size_t tag = 0; tag < kOpcodeCount; ++tag) {
    auto opcode = parse_opcode(kOpcodeNames[tag]);
    ASSERT_TRUE(opcode.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*opcode), tag);
  }
  // Fixes PopTry's tag at 54, so inserting an opcode ahead of it shifts every later tag and fails
  // this check.
  EXPECT_EQ(static_cast<int>(Instruction{I::PopTry{}}.opcode()), 54);
  EXPECT_EQ(opcode_name(Opcode::LoadFunc), "LoadFunc");
  // Matching is case-sensitive, and an empty name is no opcode.
  EXPECT_FALSE(parse_opcode("jump").has_value());
  EXPECT_FALSE(parse_opcode("").has_value());
}

TEST(Artifact, FunctionFindsTheFirstMatch) {
  Artifact artifact;
  // The ids are 3, 5, 3: the duplicate 3 stays in the list, and lookup must return the earlier
  // one, named a.
  for (auto [id, name] : {std::pair{3u, "a"}, std::pair{5u, "b"}, std::pair{3u, "c"}}) {
    Function f;
    f.id = id;
    f.name = name;
    artifact.program.functions.push_back(f);
  }
  ASSERT_NE(artifact.function(3), nullptr);
  EXPECT_EQ(artifact.function(3)->name, "a");
  EXPECT_EQ(artifact.function(5)->name, "b");
  // An absent id gives null rather than some nearby entry.
  EXPECT_EQ(artifact.function(4), nullptr);
}

TEST(ConstValue, HoldsAnyNumberAndEmptyText) {
  // The in-memory value accepts NaN and infinities; the decoder reaches them only through their
  // string spellings.
  ConstValue nan{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(nan.kind(), ConstValue::Kind::Number);
  EXPECT_TRUE(std::isnan(std::get<double>(nan.value)));
  EXPECT_EQ(ConstValue{-std::numeric_limits<double>::infinity()}.kind(), ConstValue::Kind::Number);
  EXPECT_EQ(ConstValue{std::string()}.kind(), ConstValue::Kind::String);
  // A default-constructed constant is Undefined.
  EXPECT_EQ(ConstValue{}.kind(), ConstValue::Kind::Undefined);
}

TEST(IrError, DisplayTexts) {
  struct Row {
    IrError error;
    std::string_view text;
  };
  // Texts are compared exactly, and the largest u32 id shows that the number is printed unsigned.
  const std::vector<Row> rows = {
      {{IrError::UnsupportedFormatVersion{2, 1}}, "unsupported engine format version 2 (engine supports 1)"},
      {{IrError::UnsupportedEngineFeature{"x.y"}}, "required engine feature `x.y` is not supported"},
      {{IrError::UnsupportedHostCapability{"host.z"}}, "required host capability `host.z` is not supported"},
      {{IrError::NoFunctions{}}, "artifact has no functions"},
      {{IrError::MissingEntry{7}}, "entry function 7 is missing"},
      {{IrError::DuplicateFunction{4294967295u}}, "duplicate function id 4294967295"},
      {{IrError::JumpOutOfRange{1, 9, 3}}, "jump target 9 is out of range in function 1 (3 instructions)"},
      {{IrError::MissingSpan{1, 2}}, "instruction 2 in function 1 has no matching source span"},
      {{IrError::EmptyArtifactHash{}}, "artifact hash must not be empty"},
      {{IrError::EmptyFrontendId{}}, "frontend_id must not be empty"},
      {{IrError::UnsupportedSemantics{"go.v1"}}, "language_semantics_version `go.v1` is not supported"},
      {{IrError::LocalOutOfRange{1, 5, 5}}, "local 5 is out of range in function 1 (5 locals)"},
      {{IrError::LimitExceeded{"function count", 1025, 1024}}, "function count 1025 exceeds limit 1024"},
      {{IrError::Invalid{"bad thing"}}, "bad thing"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.text);
}

}  // namespace
}  // namespace nrx_ir
