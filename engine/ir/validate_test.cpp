/*
 * Drives validation from a table. Each Row pairs a mutation, applied to a fresh minimal artifact
 * and to the current engine caps, with the one error it must produce, or with none. Many rows
 * break two things at once, so that they pin which check runs first. Rows at a limit and one past
 * it fix the exact bounds. Two further tests cover the text that a limit error displays and the
 * contents of the current caps.
 */
#include "engine/ir/validate.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nrx_ir::validate {
namespace {

using I = Instruction;

// Sets two locals and sizes spans to match the instructions, so the span check passes unless a
// test changes it.
Function function_with(FuncId id, std::vector<Instruction> instructions) {
  Function f;
  f.id = id;
  f.name = "f";
  f.local_count = 2;
  f.spans.resize(instructions.size());
  f.instructions = std::move(instructions);
  return f;
}

// One minimal valid artifact; each case mutates a copy.
Artifact minimal_artifact() {
  // Passes validation untouched: supported format version and semantics, non-empty envelope
  // strings, no requirements, and entry 0 whose body is a single Return.
  Artifact a;
  a.envelope = Envelope{"h", "f", "1", "ts.subset.v1", 1, {}, {}, {}};
  a.program.entry = 0;
  a.program.functions.push_back(function_with(0, {I{I::Return{}}}));
  return a;
}

// Index 0 is the entry function in the minimal artifact.
Function& main_of(Artifact& a) { return a.program.functions[0]; }

// Resizing spans along with the body keeps the span check quiet, so the row's intended fault is
// the one reported.
void set_body(Function& f, std::vector<Instruction> instructions) {
  f.spans.resize(instructions.size());
  f.instructions = std::move(instructions);
}

// Adds a requirement to the artifact's envelope, not an offer to the caps.
void require(Artifact& a, std::string feature) { a.envelope.required_engine_features.push_back({std::move(feature)}); }

// Appends ids 1..count after the entry, so count 1023 gives 1024 functions in all.
void add_functions(Artifact& a, std::size_t count) {
  for (std::size_t i = 1; i <= count; ++i) {
    a.program.functions.push_back(function_with(static_cast<FuncId>(i), {I{I::Return{}}}));
  }
}

struct Row {
  std::string name;
  std::function<void(Artifact&, EngineCaps&)> mutate;
  std::optional<IrError> error;  // none: the artifact passes
};

using Mutation = std::function<void(Artifact&, EngineCaps&)>;

// Captures body and features by copy, because the mutation runs after this call returns; it adds
// the requirements and then replaces the entry's body.
Mutation on_main(std::vector<Instruction> body, std::vector<std::string> features = {}) {
  return [=](Artifact& a, EngineCaps&) {
    for (const auto& f : features) require(a, f);
    set_body(main_of(a), body);
  };
}

IrError limit(std::string_view what, std::uint64_t value, std::uint64_t max) {
  return {IrError::LimitExceeded{what, value, max}};
}

IrError invalid(std::string message) { return {IrError::Invalid{std::move(message)}}; }

std::vector<Row> rows() {
  // One byte over kMaxStringLength, against exactly kMaxStringLength for the passing rows.
  const std::string long_text(kMaxStringLength + 1, 'x');
  const std::string longest_text(kMaxStringLength, 'x');
  return {
      // Envelope, in check order.
      {"format version 2", [](Artifact& a, EngineCaps&) { a.envelope.engine_format_version = 2; },
       IrError{IrError::UnsupportedFormatVersion{2, 1}}},
      {"format before hash",
       [](Artifact& a, EngineCaps&) {
         // Both version and hash are broken; the version is reported because it is checked first.
         a.envelope.engine_format_version = 0;
         a.envelope.artifact_hash.clear();
       },
       IrError{IrError::UnsupportedFormatVersion{0, 1}}},
      {"hash before frontend",
       [](Artifact& a, EngineCaps&) {
         a.envelope.artifact_hash.clear();
         a.envelope.frontend_id.clear();
         // Semantics "x" is also broken, but the empty hash is reported before it.
         a.envelope.language_semantics_version = "x";
       },
       IrError{IrError::EmptyArtifactHash{}}},
      {"frontend before semantics",
       [](Artifact& a, EngineCaps&) {
         a.envelope.frontend_id.clear();
         a.envelope.language_semantics_version = "x";
       },
       IrError{IrError::EmptyFrontendId{}}},
      {"semantics", [](Artifact& a, EngineCaps&) { a.envelope.language_semantics_version = "TS.subset.v1"; },
       IrError{IrError::UnsupportedSemantics{"TS.subset.v1"}}},
      {"python semantics", [](Artifact& a, EngineCaps&) { a.envelope.language_semantics_version = "py.subset.v1"; },
       std::nullopt},
      {"rust semantics", [](Artifact& a, EngineCaps&) { a.envelope.language_semantics_version = "rust.subset.v1"; },
       std::nullopt},
      {"semantics before features",
       [](Artifact& a, EngineCaps&) {
         // The empty semantics string fails first, so the unknown feature "nope" is never reached.
         a.envelope.language_semantics_version = "";
         require(a, "nope");
       },
       IrError{IrError::UnsupportedSemantics{""}}},
      {"feature case differs", [](Artifact& a, EngineCaps&) { require(a, "Lang.compute"); },
       IrError{IrError::UnsupportedEngineFeature{"Lang.compute"}}},
      {"feature not offered",
       [](Artifact& a, EngineCaps& caps) {
         require(a, "ts.exceptions");
         // With no features offered, a known feature is refused.
         caps.engine_features.features.clear();
       },
       IrError{IrError::UnsupportedEngineFeature{"ts.exceptions"}}},
      {"unknown feature offered",
       [](Artifact& a, EngineCaps& caps) {
         require(a, "x.y");
         // Offering an unknown name does not help, because is_known is checked as well.
         caps.engine_features.features.push_back({"x.y"});
       },
       IrError{IrError::UnsupportedEngineFeature{"x.y"}}},
      {"features in order",
       [](Artifact& a, EngineCaps&) {
         require(a, "lang.compute");
         require(a, "b");
         // lang.compute passes, and "b" fails before "a" because requirements are checked in list
         // order.
         require(a, "a");
       },
       IrError{IrError::UnsupportedEngineFeature{"b"}}},
      {"features before capabilities",
       [](Artifact& a, EngineCaps&) {
         require(a, "b");
         // "c" is not a known capability, but the features are checked first.
         a.envelope.required_host_capabilities.push_back({"c"});
       },
       IrError{IrError::UnsupportedEngineFeature{"b"}}},
      {"capability unknown", [](Artifact& a, EngineCaps&) { a.envelope.required_host_capabilities.push_back({"c"}); },
       IrError{IrError::UnsupportedHostCapability{"c"}}},
      {"capability not offered",
       [](Artifact& a, EngineCaps& caps) {
         a.envelope.required_host_capabilities.push_back({"host.timer"});
         caps.host_capabilities.clear();
       },
       IrError{IrError::UnsupportedHostCapability{"host.timer"}}},
      {"every feature and capability",
       [](Artifact& a, EngineCaps&) {
         // Requires every known name; the current caps offer them all, so this passes.
         for (auto name : kEngineFeatureNames) require(a, std::string(name));
         for (auto name : kHostCapabilityNames) a.envelope.required_host_capabilities.push_back({std::string(name)});
       },
       std::nullopt},
      {"envelope before program",
       [](Artifact& a, EngineCaps&) {
         a.envelope.frontend_id.clear();
         // The envelope fault is reported even though the program has no functions.
         a.program.functions.clear();
       },
       IrError{IrError::EmptyFrontendId{}}},

      // Program.
      {"no functions", [](Artifact& a, EngineCaps&) { a.program.functions.clear(); }, IrError{IrError::NoFunctions{}}},
      {"1024 functions", [](Artifact& a, EngineCaps&) { add_functions(a, 1023); }, std::nullopt},
      {"1025 functions", [](Artifact& a, EngineCaps&) { add_functions(a, 1024); }, limit("function count", 1025, 1024)},
      {"duplicate id",
       [](Artifact& a, EngineCaps&) {
         add_functions(a, 2);
         // add_functions(a, 2) gave ids 0, 1 and 2; renaming index 2 to 1 makes a duplicate, and
         // its bad counts below are never reached.
         a.program.functions[2].id = 1;
         a.program.functions[2].local_count = 5000;
         a.program.functions[2].param_count = 9000;
       },
       IrError{IrError::DuplicateFunction{1}}},
      {"param_count above local_count",
       [](Artifact& a, EngineCaps&) {
         // param_count over local_count is reported, although local_count also breaks kMaxLocals.
         main_of(a).param_count = 5000;
         main_of(a).local_count = 4097;
       },
       invalid("function 0 param_count 5000 exceeds local_count 4097")},
      {"4096 locals", [](Artifact& a, EngineCaps&) { main_of(a).local_count = 4096; }, std::nullopt},
      {"4097 locals",
       [](Artifact& a, EngineCaps&) {
         main_of(a).local_count = 4097;
         // The span mismatch would also fail, but the locals limit comes first.
         main_of(a).spans.clear();
       },
       limit("local_count", 4097, 4096)},
      {"100000 instructions", [](Artifact& a, EngineCaps&) { set_body(main_of(a), std::vector<I>(100000)); },
       std::nullopt},
      {"100001 instructions",
       [](Artifact& a, EngineCaps&) {
         set_body(main_of(a), std::vector<I>(100001));
         // The instruction count limit is checked before the span mismatch.
         main_of(a).spans.clear();
       },
       limit("instruction count", 100001, 100000)},
      {"spans short",
       [](Artifact& a, EngineCaps&) {
         set_body(main_of(a), std::vector<I>(3));
         main_of(a).spans.resize(2);
         // The extra default is not reached, because the span check comes before the defaults
         // check.
         main_of(a).param_defaults.resize(1);
       },
       IrError{IrError::MissingSpan{0, 2}}},
      {"spans long",
       [](Artifact& a, EngineCaps&) {
         set_body(main_of(a), std::vector<I>(3));
         main_of(a).spans.resize(4);
       },
       IrError{IrError::MissingSpan{0, 4}}},
      {"defaults beyond params",
       [](Artifact& a, EngineCaps&) {
         main_of(a).param_count = 1;
         main_of(a).param_defaults.resize(2);
         // LoadLocal 7 is out of range too, but the shape checks run before any instruction.
         set_body(main_of(a), {I{I::LoadLocal{7}}});
       },
       invalid("function 0 has more defaults than parameters")},
      {"defaults up to params",
       [](Artifact& a, EngineCaps&) {
         main_of(a).param_count = 2;
         // The number of defaults may equal param_count, and an entry may be empty.
         main_of(a).param_defaults = {std::nullopt, ConstValue{1.0}};
       },
       std::nullopt},

      // Instructions, in check order.
      {"durable outside the entry",
       [](Artifact& a, EngineCaps&) {
         require(a, "durable.effect");
         add_functions(a, 1);
         // Function 1 holds Effect and then Add: requiring durable.effect does not allow durable
         // work outside the entry, and placement fails before Add's compute check.
         set_body(a.program.functions[1], {I{I::Effect{true}}, I{I::Add{}}});
       },
       invalid("durable operations are only allowed in the program entry")},
      {"durable before compute",
       [](Artifact& a, EngineCaps&) {
         add_functions(a, 1);
         // Fork{0, 9} has a bad count and a bad target, but its placement outside the entry is
         // reported first.
         set_body(a.program.functions[1], {I{I::Fork{0, 9}}});
       },
       invalid("durable operations are only allowed in the program entry")},
      {"every durable in the entry",
       on_main({I{I::Effect{}}, I{I::Sleep{}}, I{I::WaitForEvent{}}, I{I::Invoke{}}, I{I::Fork{2, 0}}, I{I::JoinAll{}},
                I{I::JoinAny{}}},
               {"durable.concurrent_group"}),
       std::nullopt},
      {"arithmetic without lang.compute", on_main({I{I::Add{}}}),
       invalid("arithmetic, indexing, and calls require lang.compute")},
      {"call without lang.compute", on_main({I{I::Call{0, 0}}}),
       invalid("arithmetic, indexing, and calls require lang.compute")},
      {"LoadFunc without lang.compute", on_main({I{I::LoadFunc{0}}}),
       invalid("arithmetic, indexing, and calls require lang.compute")},
      {"compute before jumps", on_main({I{I::Jump{0}}, I{I::Neg{}}, I{I::Jump{9}}}),
       invalid("arithmetic, indexing, and calls require lang.compute")},
      {"engine support is not enough", on_main({I{I::Mul{}}}, {}),
       invalid("arithmetic, indexing, and calls require lang.compute")},
      {"compute outside the group", on_main({I{I::ArrayIndex{0}}, I{I::Lt{}}, I{I::Throw{}}, I{I::PushTry{0, 0}},
                                             I{I::PopTry{}}}),
       std::nullopt},
      {"every compute with lang.compute",
       on_main({I{I::Call{0, 0}}, I{I::Add{}}, I{I::Sub{}}, I{I::Mul{}}, I{I::Div{}}, I{I::Rem{}}, I{I::Neg{}},
                I{I::Pow{}}, I{I::FloorDiv{}}, I{I::GetIndex{}}, I{I::SetIndex{}}, I{I::Length{}}, I{I::WatchIter{}},
                I{I::UnwatchIter{}}, I{I::Same{}}, I{I::NewCell{}}, I{I::NewEnv{0}}, I{I::NewClosure{99}},
                I{I::EnvGet{9}}, I{I::EnvSet{9}}, I{I::EnvSlot{9}}, I{I::CallClosure{9}}, I{I::LoadFunc{0}}},
               {"lang.compute"}),
       std::nullopt},
      {"jump to the last instruction", on_main({I{I::Nop{}}, I{I::JumpIfTrue{1}}}), std::nullopt},
      {"jump to the end", on_main({I{I::Nop{}}, I{I::JumpIfFalse{2}}}), IrError{IrError::JumpOutOfRange{0, 2, 2}}},
      {"fork join past the end", on_main({I{I::Fork{1, 7}}}, {"durable.concurrent_group"}),
       IrError{IrError::JumpOutOfRange{0, 7, 1}}},
      {"finally past the end", on_main({I{I::PushTry{0, 1}}}), IrError{IrError::JumpOutOfRange{0, 1, 1}}},
      {"catch before finally", on_main({I{I::PushTry{5, 6}}}), IrError{IrError::JumpOutOfRange{0, 5, 1}}},
      {"jumps before calls", on_main({I{I::Call{8, 0}}, I{I::Jump{9}}}, {"lang.compute"}),
       IrError{IrError::MissingEntry{8}}},
      {"call to a missing function", on_main({I{I::Jump{1}}, I{I::Call{8, 0}}}, {"lang.compute"}),
       IrError{IrError::MissingEntry{8}}},
      {"call to a later function",
       [](Artifact& a, EngineCaps&) {
         // Function 1 is added after the entry's body names it; the forward call passes because
         // all ids are gathered first.
         require(a, "lang.compute");
         add_functions(a, 1);
         set_body(main_of(a), {I{I::Call{1, 0}}});
       },
       std::nullopt},
      {"load of local_count", on_main({I{I::LoadLocal{1}}, I{I::LoadLocal{2}}}),
       IrError{IrError::LocalOutOfRange{0, 2, 2}}},
      {"store of local_count", on_main({I{I::StoreLocal{2}}}), IrError{IrError::LocalOutOfRange{0, 2, 2}}},
      {"fork of 0", on_main({I{I::Fork{0, 0}}}), limit("join branches", 0, 32)},
      {"fork of 33", on_main({I{I::Fork{33, 0}}}), limit("join branches", 33, 32)},
      {"fork of 32 without the feature", on_main({I{I::Fork{32, 0}}}),
       invalid("Fork requires durable.concurrent_group")},
      {"join all without the feature", on_main({I{I::JoinAll{}}}),
       invalid("JoinAll or JoinAny requires durable.concurrent_group")},
      {"join any without the feature", on_main({I{I::JoinAny{}}}),
       invalid("JoinAll or JoinAny requires durable.concurrent_group")},
      {"longest string", on_main({I{I::LoadConst{{longest_text}}}, I{I::GetProp{longest_text}}}), std::nullopt},
      {"string too long", on_main({I{I::LoadConst{{long_text}}}}), limit("string length", kMaxStringLength + 1,
                                                                         kMaxStringLength)},
      {"set key too long", on_main({I{I::SetProp{long_text}}}), limit("key length", kMaxStringLength + 1,
                                                                      kMaxStringLength)},
      {"get key too long", on_main({I{I::GetProp{long_text}}}), limit("key length", kMaxStringLength + 1,
                                                                      kMaxStringLength)},
      {"highest LoadFunc id", on_main({I{I::LoadFunc{65535}}}, {"lang.compute"}), std::nullopt},
      {"LoadFunc id too high", on_main({I{I::LoadFunc{65536}}}, {"lang.compute"}),
       limit("LoadFunc function id", 65536, 65535)},
      {"instructions before the entry",
       [](Artifact& a, EngineCaps&) {
         // Entry 5 does not exist, but the out-of-range local in function 0 is reported first.
         a.program.entry = 5;
         set_body(main_of(a), {I{I::LoadLocal{9}}});
       },
       IrError{IrError::LocalOutOfRange{0, 9, 2}}},
      {"entry missing", [](Artifact& a, EngineCaps&) { a.program.entry = 5; }, IrError{IrError::MissingEntry{5}}},
  };
}

// Each row starts from a fresh artifact and fresh caps, so mutations never leak between rows; a
// failing row must equal its expected error exactly.
TEST(Validate, ReportsTheFirstFault) {
  for (const auto& row : rows()) {
    Artifact artifact = minimal_artifact();
    EngineCaps caps = EngineCaps::current();
    row.mutate(artifact, caps);
    auto result = validate(artifact, caps);
    if (!row.error) {
      EXPECT_TRUE(result.has_value()) << row.name << ": " << result.error().display();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), *row.error) << row.name << ": " << result.error().display();
  }
}

// Fork{0, 0} has no group feature, but the branch range is checked first, so the limit's text is
// what gets displayed.
TEST(Validate, LimitMessagesReadAsText) {
  Artifact artifact = minimal_artifact();
  set_body(main_of(artifact), {I{I::Fork{0, 0}}});
  EXPECT_EQ(validate(artifact, EngineCaps::current()).error().display(), "join branches 0 exceeds limit 32");
}

// Pins the current caps: 8 engine features and 7 host capabilities, in order, and matching
// FeatureSet::current_engine(). is_known needs an exact name, so a case change or a shorter prefix
// is refused.
TEST(EngineCaps, CurrentOffersEverythingInOrder) {
  EngineCaps caps = EngineCaps::current();
  ASSERT_EQ(caps.engine_features.features.size(), 8u);
  EXPECT_EQ(caps.engine_features.features.front().name, "ts.control_flow");
  EXPECT_EQ(caps.engine_features.features.back().name, "lang.compute");
  ASSERT_EQ(caps.host_capabilities.size(), 7u);
  EXPECT_EQ(caps.host_capabilities.front().name, "host.persist_checkpoint");
  EXPECT_EQ(caps.host_capabilities.back().name, "host.fetch_artifact");
  EXPECT_EQ(caps.engine_features, FeatureSet::current_engine());
  EXPECT_TRUE(EngineFeature::is_known("durable.invoke"));
  EXPECT_FALSE(EngineFeature::is_known("Durable.invoke"));
  EXPECT_TRUE(HostCapability::is_known("host.child"));
  EXPECT_FALSE(HostCapability::is_known("host.persist"));
}

}  // namespace
}  // namespace nrx_ir::validate
