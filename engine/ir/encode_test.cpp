/*
 * Tests decode_artifact by building artifacts as nlohmann::json trees, turning them into text, and
 * checking either the decoded Artifact or the exact error. Each case starts from minimal_artifact
 * and edits a fresh copy through function0 and instruction0. text_of then dumps the tree and can
 * swap one marker string for raw number text that a tree cannot hold. Success rows each check one
 * part of the result. Shape-fault rows compare the whole IrError. Text-fault rows feed raw strings
 * straight to the decoder and compare display text.
 */
#include "engine/ir/encode.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nrx_ir::encode {
namespace {

using nlohmann::json;
using I = Instruction;

// One minimal valid artifact; each case mutates a copy.
json minimal_artifact() {
  // The smallest artifact that decodes: function id 0 is the entry, it has one Return and one null
  // span so instructions and spans pair up, and every envelope list is empty.
  return json::parse(R"({
    "envelope": {
      "artifact_hash": "h", "frontend_id": "f", "frontend_version": "1",
      "language_semantics_version": "ts.subset.v1", "engine_format_version": 1,
      "required_engine_features": [], "required_host_capabilities": [], "runtime_modules": []
    },
    "program": {
      "entry": 0,
      "functions": [{"id": 0, "name": "main", "param_count": 0, "local_count": 1,
                     "instructions": [{"op": "Return"}], "spans": [null]}]
    }
  })");
}

// Both helpers return references so mutations edit the artifact in place; they assume functions[0]
// and its instructions[0] exist, as in minimal_artifact.
json& function0(json& artifact) { return artifact["program"]["functions"][0]; }
json& instruction0(json& artifact) { return function0(artifact)["instructions"][0]; }

// A number const whose payload is placed as raw text (for values JSON can
// hold but a tree builder cannot write).
constexpr std::string_view kRawMarker = "\"@raw@\"";

// Dumps the tree; with a non-empty raw it splices raw text in place of the marker.
std::string text_of(const json& artifact, std::string_view raw = {}) {
  std::string text = artifact.dump();
  // An empty raw leaves the text as dumped, so a marker string stays an ordinary JSON string.
  if (!raw.empty()) {
    auto at = text.find(kRawMarker);
    // Only the first marker is replaced, quotes included, so {"target":"@raw@"} with raw 3e0
    // becomes {"target":3e0}; if no marker is found the text is unchanged.
    if (at != std::string::npos) text.replace(at, kRawMarker.size(), raw);
  }
  return text;
}

// Every instruction once, with distinct operands, as written and as read.
struct OpCase {
  json written;
  Instruction read;
};

std::vector<OpCase> every_instruction() {
  // Listed in tag order, with operands that differ from one another so a decoder reading the wrong
  // key is caught. LoadFunc uses 4294967295, the largest uint32_t value, to show that a full-range
  // FuncId survives the read.
  std::vector<OpCase> cases = {
      {{{"op", "Nop"}}, {I::Nop{}}},
      {{{"op", "Jump"}, {"target", 1}}, {I::Jump{1}}},
      {{{"op", "JumpIfTrue"}, {"target", 2}}, {I::JumpIfTrue{2}}},
      {{{"op", "JumpIfFalse"}, {"target", 3}}, {I::JumpIfFalse{3}}},
      {{{"op", "LoadLocal"}, {"local", 4}}, {I::LoadLocal{4}}},
      {{{"op", "StoreLocal"}, {"local", 5}}, {I::StoreLocal{5}}},
      {{{"op", "LoadConst"}, {"value", {{"t", "string"}, {"v", "s"}}}}, {I::LoadConst{{std::string("s")}}}},
      {{{"op", "Pop"}}, {I::Pop{}}},
      {{{"op", "NewObject"}}, {I::NewObject{}}},
      {{{"op", "SetProp"}, {"key", "k1"}}, {I::SetProp{"k1"}}},
      {{{"op", "GetProp"}, {"key", "k2"}}, {I::GetProp{"k2"}}},
      {{{"op", "NewArray"}}, {I::NewArray{}}},
      {{{"op", "ArrayPush"}}, {I::ArrayPush{}}},
      {{{"op", "StrictEq"}}, {I::StrictEq{}}},
      {{{"op", "StrictNeq"}}, {I::StrictNeq{}}},
      {{{"op", "Lt"}}, {I::Lt{}}},
      {{{"op", "Le"}}, {I::Le{}}},
      {{{"op", "Gt"}}, {I::Gt{}}},
      {{{"op", "Ge"}}, {I::Ge{}}},
      {{{"op", "Not"}}, {I::Not{}}},
      {{{"op", "Return"}}, {I::Return{}}},
      {{{"op", "Call"}, {"func", 6}, {"argc", 7}}, {I::Call{6, 7}}},
      {{{"op", "Effect"}, {"has_input", true}}, {I::Effect{true}}},
      {{{"op", "Sleep"}}, {I::Sleep{}}},
      {{{"op", "WaitForEvent"}}, {I::WaitForEvent{}}},
      {{{"op", "Invoke"}, {"arg_count", 8}}, {I::Invoke{8}}},
      {{{"op", "Fork"}, {"count", 9}, {"join_pc", 10}}, {I::Fork{9, 10}}},
      {{{"op", "JoinAll"}}, {I::JoinAll{}}},
      {{{"op", "JoinAny"}}, {I::JoinAny{}}},
      {{{"op", "ArrayIndex"}, {"index", 11}}, {I::ArrayIndex{11}}},
      {{{"op", "Add"}}, {I::Add{}}},
      {{{"op", "Sub"}}, {I::Sub{}}},
      {{{"op", "Mul"}}, {I::Mul{}}},
      {{{"op", "Div"}}, {I::Div{}}},
      {{{"op", "Rem"}}, {I::Rem{}}},
      {{{"op", "Neg"}}, {I::Neg{}}},
      {{{"op", "Pow"}}, {I::Pow{}}},
      {{{"op", "FloorDiv"}}, {I::FloorDiv{}}},
      {{{"op", "GetIndex"}}, {I::GetIndex{}}},
      {{{"op", "SetIndex"}}, {I::SetIndex{}}},
      {{{"op", "Length"}}, {I::Length{}}},
      {{{"op", "WatchIter"}}, {I::WatchIter{}}},
      {{{"op", "UnwatchIter"}}, {I::UnwatchIter{}}},
      {{{"op", "Same"}}, {I::Same{}}},
      {{{"op", "NewCell"}}, {I::NewCell{}}},
      {{{"op", "NewEnv"}, {"count", 12}}, {I::NewEnv{12}}},
      {{{"op", "NewClosure"}, {"func", 13}}, {I::NewClosure{13}}},
      {{{"op", "EnvGet"}, {"index", 14}}, {I::EnvGet{14}}},
      {{{"op", "EnvSet"}, {"index", 15}}, {I::EnvSet{15}}},
      {{{"op", "EnvSlot"}, {"index", 16}}, {I::EnvSlot{16}}},
      {{{"op", "CallClosure"}, {"argc", 17}}, {I::CallClosure{17}}},
      {{{"op", "LoadFunc"}, {"func", 4294967295u}}, {I::LoadFunc{4294967295u}}},
      {{{"op", "Throw"}}, {I::Throw{}}},
      {{{"op", "PushTry"}, {"catch", 18}, {"finally", 19}}, {I::PushTry{18, 19}}},
      {{{"op", "PopTry"}}, {I::PopTry{}}},
  };
  return cases;
}

TEST(DecodeArtifact, ReadsEveryInstructionWithItsTagAndOperands) {
  auto cases = every_instruction();
  // A new instruction without a case here makes the count differ from kOpcodeCount and fails this
  // test.
  ASSERT_EQ(cases.size(), kOpcodeCount);
  json artifact = minimal_artifact();
  json instructions = json::array();
  for (const auto& c : cases) instructions.push_back(c.written);
  function0(artifact)["instructions"] = instructions;
  // The span list is left empty against 55 instructions and decoding still succeeds, so pairing
  // spans with instructions is not checked while reading.
  function0(artifact)["spans"] = json::array();

  auto decoded = decode_artifact(text_of(artifact));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  const auto& read = decoded->program.functions.at(0).instructions;
  ASSERT_EQ(read.size(), kOpcodeCount);
  // A case's index is also its tag, so comparing opcode() to the index checks both the list order
  // and the alternative the decoder chose for each name.
  for (std::size_t tag = 0; tag < kOpcodeCount; ++tag) {
    EXPECT_EQ(static_cast<std::size_t>(read[tag].opcode()), tag);
    EXPECT_EQ(read[tag], cases[tag].read) << kOpcodeNames[tag];
  }
}

TEST(DecodeArtifact, ReadsTheWholeModel) {
  json artifact = minimal_artifact();
  artifact["envelope"]["required_engine_features"] = {"lang.compute", "ts.exceptions"};
  artifact["envelope"]["required_host_capabilities"] = {"host.effect"};
  artifact["envelope"]["runtime_modules"] = {{{"id", "m"}, {"kind", "k"}}};
  function0(artifact)["param_count"] = 2;
  // A null entry reads as std::nullopt, and the number 1 reads as a ConstValue holding the double
  // 1.0.
  function0(artifact)["param_defaults"] = {nullptr, {{"t", "number"}, {"v", 1}}};
  function0(artifact)["spans"] = {{{"file", "a.ts"}, {"start_line", 1}, {"start_column", 2},
                                   {"end_line", 3}, {"end_column", 4}}};

  auto decoded = decode_artifact(text_of(artifact));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  Function main;
  main.id = 0;
  main.name = "main";
  main.param_count = 2;
  main.local_count = 1;
  main.param_defaults = {std::nullopt, ConstValue{1.0}};
  main.instructions = {{I::Return{}}};
  main.spans = {SourceSpan{"a.ts", 1, 2, 3, 4}};
  // Envelope fields in order: hash, frontend id, frontend version, semantics version, format
  // version, features, capabilities, modules; Program takes the function list, then the entry id.
  Artifact expected{
      Envelope{"h", "f", "1", "ts.subset.v1", 1, {{"lang.compute"}, {"ts.exceptions"}}, {{"host.effect"}}, {{"m", "k"}}},
      artifact::Program{{main}, 0}};
  EXPECT_EQ(*decoded, expected);
}

// Each case reads successfully; `check` looks at the part it is about.
TEST(DecodeArtifact, ReadsDefaultsAndLenientShapes) {
  // raw replaces the marker in the written text, and an empty raw means no replacement; check
  // inspects only the part of the result the row is about.
  struct Row {
    std::string name;
    std::function<void(json&)> mutate;
    std::string_view raw;
    std::function<void(const Artifact&)> check;
  };
  // Returns a copy of the first instruction of function 0; at() throws if there is none.
  auto first_instruction = [](const Artifact& a) { return a.program.functions.at(0).instructions.at(0); };
  // Reaches the constant's variant; std::get throws std::bad_variant_access if the first
  // instruction is not a LoadConst.
  auto first_const = [&](const Artifact& a) {
    return std::get<I::LoadConst>(first_instruction(a).operands).value.value;
  };
  auto load_const = [](json v) {
    return [v](json& a) { instruction0(a) = {{"op", "LoadConst"}, {"value", v}}; };
  };
  // Lenient rules covered: unknown keys are ignored at every level. A missing or null
  // param_defaults gives an empty list. A missing has_input or arg_count takes its default, and a
  // null finally is std::nullopt. A number const may be a NaN, Infinity or -Infinity string. An
  // undefined const ignores v. Alternative index 0 is Undefined and 1 is Null.
  const std::vector<Row> rows = {
      {"extra keys anywhere",
       [](json& a) {
         // An extra key at the top, in the envelope, program, function, instruction and span, each
         // holding a different JSON type.
         a["x"] = 1;
         a["envelope"]["x"] = {1};
         a["program"]["x"] = "y";
         function0(a)["x"] = nullptr;
         instruction0(a)["x"] = {{"y", 1}};
         function0(a)["spans"][0] = {{"file", "f"}, {"start_line", 1}, {"start_column", 1}, {"end_line", 1},
                                     {"end_column", 1}, {"x", 1}};
       },
       {},
       [](const Artifact& a) { EXPECT_EQ(a.program.functions.size(), 1u); }},
      {"param_defaults null", [](json& a) { function0(a)["param_defaults"] = nullptr; }, {},
       [](const Artifact& a) { EXPECT_TRUE(a.program.functions[0].param_defaults.empty()); }},
      {"param_defaults absent", [](json&) {}, {},
       [](const Artifact& a) { EXPECT_TRUE(a.program.functions[0].param_defaults.empty()); }},
      {"finally null", [](json& a) { instruction0(a) = {{"op", "PushTry"}, {"catch", 0}, {"finally", nullptr}}; }, {},
       [&](const Artifact& a) { EXPECT_EQ(first_instruction(a), (I{I::PushTry{0, std::nullopt}})); }},
      {"has_input absent", [](json& a) { instruction0(a) = {{"op", "Effect"}}; }, {},
       [&](const Artifact& a) { EXPECT_EQ(first_instruction(a), (I{I::Effect{false}})); }},
      {"arg_count absent", [](json& a) { instruction0(a) = {{"op", "Invoke"}}; }, {},
       [&](const Artifact& a) { EXPECT_EQ(first_instruction(a), (I{I::Invoke{0}})); }},
      {"integral floats", [](json& a) { instruction0(a) = {{"op", "Jump"}, {"target", "@raw@"}}; }, "3e0",
       [&](const Artifact& a) { EXPECT_EQ(first_instruction(a), (I{I::Jump{3}})); }},
      {"NaN const", load_const({{"t", "number"}, {"v", "NaN"}}), {},
       [&](const Artifact& a) { EXPECT_TRUE(std::isnan(std::get<double>(first_const(a)))); }},
      {"Infinity const", load_const({{"t", "number"}, {"v", "Infinity"}}), {},
       [&](const Artifact& a) { EXPECT_EQ(std::get<double>(first_const(a)), INFINITY); }},
      {"-Infinity const", load_const({{"t", "number"}, {"v", "-Infinity"}}), {},
       [&](const Artifact& a) { EXPECT_EQ(std::get<double>(first_const(a)), -INFINITY); }},
      {"undefined const ignores v", load_const({{"t", "undefined"}, {"v", {1, 2}}}), {},
       [&](const Artifact& a) { EXPECT_EQ(first_const(a).index(), 0u); }},
      {"null const", load_const({{"t", "null"}}), {},
       [&](const Artifact& a) { EXPECT_EQ(first_const(a).index(), 1u); }},
      {"bool const", load_const({{"t", "bool"}, {"v", false}}), {},
       [&](const Artifact& a) { EXPECT_EQ(std::get<bool>(first_const(a)), false); }},
      {"non-ASCII text",
       [](json& a) {
         function0(a)["name"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
         instruction0(a) = {{"op", "LoadConst"}, {"value", {{"t", "string"}, {"v", "\xE4\xB8\xAD\t"}}}};
       },
       {},
       [&](const Artifact& a) {
         EXPECT_EQ(a.program.functions[0].name, "caf\xC3\xA9 \xF0\x9F\x98\x80");
         EXPECT_EQ(std::get<std::string>(first_const(a)), "\xE4\xB8\xAD\t");
       }},
      {"faults left to validation",
       [](json& a) {
         // Entry 9 names no function, target 100 lies past the single instruction, and the pushed
         // copy repeats id 0; all three still decode because validation reports them.
         a["program"]["entry"] = 9;
         function0(a)["instructions"] = {{{"op", "Jump"}, {"target", 100}}};
         a["program"]["functions"].push_back(function0(a));
       },
       {}, [](const Artifact& a) { EXPECT_EQ(a.program.functions.size(), 2u); }},
      {"no functions", [](json& a) { a["program"]["functions"] = json::array(); }, {},
       [](const Artifact& a) { EXPECT_TRUE(a.program.functions.empty()); }},
  };
  // Each row starts from a fresh artifact; ASSERT stops the test at the first row that fails to
  // decode, naming it.
  for (const auto& row : rows) {
    json artifact = minimal_artifact();
    row.mutate(artifact);
    auto decoded = decode_artifact(text_of(artifact, row.raw));
    ASSERT_TRUE(decoded.has_value()) << row.name << ": " << decoded.error().display();
    row.check(*decoded);
  }
}

struct FaultRow {
  std::string name;
  std::function<void(json&)> mutate;
  std::string raw;  // replaces the "@raw@" string in the written text
  // The exact text expected inside IrError::Invalid.
  std::string message;
};

std::vector<FaultRow> fault_rows() {
  // The lambdas copy key and value into the returned mutations, so each row still owns its data
  // after fault_rows returns.
  auto envelope_set = [](std::string key, json v) { return [=](json& a) { a["envelope"][key] = v; }; };
  auto function_set = [](std::string key, json v) { return [=](json& a) { function0(a)[key] = v; }; };
  auto instruction = [](json v) { return [=](json& a) { instruction0(a) = v; }; };
  auto load_const = [](json v) { return [=](json& a) { instruction0(a) = {{"op", "LoadConst"}, {"value", v}}; }; };
  auto span = [](json v) { return [=](json& a) { function0(a)["spans"][0] = v; }; };
  // All five required span keys; the loop below removes them one at a time.
  json good_span = {{"file", "f"}, {"start_line", 1}, {"start_column", 1}, {"end_line", 1}, {"end_column", 1}};

  // Several rows break two things and expect the error for the one read first: envelope before
  // program, entry before functions, instructions before spans, and a span's file before its
  // lines. Negative, fractional, string and 1e400 values all fail as "expected u64", while
  // 4294967296 (2^32) is a valid u64 and fails narrowing with "u32 overflow". Invoke's arg_count
  // and Effect's has_input report their own messages, and a null has_input fails even though an
  // absent one is allowed.
  std::vector<FaultRow> rows = {
      {"top not object", [](json& a) { a = json::array(); }, "", "expected object"},
      {"no envelope", [](json& a) { a.erase("envelope"); }, "", "missing field `envelope`"},
      {"envelope not object", [](json& a) { a["envelope"] = "e"; }, "", "expected object"},
      {"hash not string", envelope_set("artifact_hash", 5), "", "expected string"},
      {"format negative", envelope_set("engine_format_version", -1), "", "expected u64"},
      {"format fraction", envelope_set("engine_format_version", 1.5), "", "expected u64"},
      {"format string", envelope_set("engine_format_version", "1"), "", "expected u64"},
      {"format too big", envelope_set("engine_format_version", 4294967296), "", "u32 overflow"},
      {"format infinite", envelope_set("engine_format_version", "@raw@"), "1e400", "expected u64"},
      {"features not array", envelope_set("required_engine_features", "lang.compute"), "", "expected array"},
      {"feature not string", envelope_set("required_engine_features", {"ok", 1}), "", "expected string"},
      {"capability not string", envelope_set("required_host_capabilities", {nullptr}), "", "expected string"},
      {"module not object", envelope_set("runtime_modules", {"m"}), "", "expected object"},
      {"module without id", envelope_set("runtime_modules", {{{"kind", "k"}}}), "", "missing field `id`"},
      {"module without kind", envelope_set("runtime_modules", {{{"id", "m"}}}), "", "missing field `kind`"},
      {"envelope before program", [](json& a) { a.erase("program"); a["envelope"].erase("frontend_id"); }, "",
       "missing field `frontend_id`"},
      {"no program", [](json& a) { a.erase("program"); }, "", "missing field `program`"},
      {"program not object", [](json& a) { a["program"] = json::array(); }, "", "expected object"},
      {"no entry", [](json& a) { a["program"].erase("entry"); }, "", "missing field `entry`"},
      {"entry before functions", [](json& a) { a["program"].erase("functions"); a["program"]["entry"] = -1; }, "",
       "expected u64"},
      {"no functions key", [](json& a) { a["program"].erase("functions"); }, "", "missing field `functions`"},
      {"functions not array", [](json& a) { a["program"]["functions"] = json::object(); }, "", "expected array"},
      {"function not object", [](json& a) { a["program"]["functions"][0] = 1; }, "", "expected object"},
      {"name not string", function_set("name", nullptr), "", "expected string"},
      {"defaults not array", function_set("param_defaults", "x"), "", "expected array"},
      {"default not object", function_set("param_defaults", {1}), "", "expected object"},
      {"instructions not array", function_set("instructions", nullptr), "", "expected array"},
      {"spans not array", function_set("spans", 0), "", "expected array"},
      {"instructions before spans", [](json& a) { function0(a).erase("spans"); instruction0(a) = 1; }, "",
       "expected object"},
      {"instruction not object", instruction("Return"), "", "expected object"},
      {"no op", instruction({{"target", 1}}), "", "missing field `op`"},
      {"op not string", instruction({{"op", 20}}), "", "expected string"},
      {"lower-case op", instruction({{"op", "jump"}, {"target", 0}}), "", "unknown instruction `jump`"},
      {"target negative", instruction({{"op", "Jump"}, {"target", -1}}), "", "expected u64"},
      {"finally not integer", instruction({{"op", "PushTry"}, {"catch", 0}, {"finally", "x"}}), "", "expected u64"},
      {"key not string", instruction({{"op", "GetProp"}, {"key", 1}}), "", "expected string"},
      {"has_input number", instruction({{"op", "Effect"}, {"has_input", 1}}), "", "Effect has_input must be a boolean"},
      {"has_input null", instruction({{"op", "Effect"}, {"has_input", nullptr}}), "",
       "Effect has_input must be a boolean"},
      {"arg_count fraction", instruction({{"op", "Invoke"}, {"arg_count", 2.5}}), "",
       "Invoke arg_count must be an integer"},
      {"arg_count too big", instruction({{"op", "Invoke"}, {"arg_count", 4294967296}}), "",
       "Invoke arg_count must be an integer"},
      {"arg_count string", instruction({{"op", "Invoke"}, {"arg_count", "2"}}), "",
       "Invoke arg_count must be an integer"},
      {"const not object", load_const(1), "", "expected object"},
      {"const without t", load_const({{"v", 1}}), "", "missing field `t`"},
      {"const t not string", load_const({{"t", 1}}), "", "expected string"},
      {"const t unknown", load_const({{"t", "int"}, {"v", 1}}), "", "unknown const tag `int`"},
      {"bool const without v", load_const({{"t", "bool"}}), "", "missing field `v`"},
      {"bool const number", load_const({{"t", "bool"}, {"v", 1}}), "", "bool const"},
      {"number const without v", load_const({{"t", "number"}}), "", "missing field `v`"},
      {"number const infinite", load_const({{"t", "number"}, {"v", "@raw@"}}), "1e400", "number const"},
      {"number const null", load_const({{"t", "number"}, {"v", nullptr}}), "", "number const"},
      {"number const lower-case nan", load_const({{"t", "number"}, {"v", "nan"}}), "",
       "number const must be finite or NaN/Infinity/-Infinity"},
      {"string const without v", load_const({{"t", "string"}}), "", "missing field `v`"},
      {"string const number", load_const({{"t", "string"}, {"v", 1}}), "", "expected string"},
      {"span not object", span(1), "", "expected object"},
      {"span line negative", span({{"file", "f"}, {"start_line", -1}}), "", "expected u64"},
      {"span file first", span({{"start_line", -1}}), "", "missing field `file`"},
  };
  // Every required key of the envelope, function and span, in reading order.
  for (std::string key : {"artifact_hash", "frontend_id", "frontend_version", "language_semantics_version",
                          "engine_format_version", "required_engine_features", "required_host_capabilities",
                          "runtime_modules"}) {
    // Every envelope key is required, and its absence names it in the message.
    rows.push_back({"envelope without " + key, [key](json& a) { a["envelope"].erase(key); }, "",
                    "missing field `" + key + "`"});
  }
  // param_defaults is absent from this list because it may be missing.
  for (std::string key : {"id", "name", "param_count", "local_count", "instructions", "spans"}) {
    rows.push_back({"function without " + key, [key](json& a) { function0(a).erase(key); }, "",
                    "missing field `" + key + "`"});
  }
  // Removing one key at a time shows each span field is required on its own.
  for (const auto& [key, _] : good_span.items()) {
    json without = good_span;
    without.erase(key);
    rows.push_back({"span without " + key, span(without), "", "missing field `" + key + "`"});
  }
  // Every required operand of every instruction.
  for (const auto& c : every_instruction()) {
    // The op name, used only to label the row.
    std::string op = c.written["op"];
    for (const auto& [key, _] : c.written.items()) {
      // has_input and arg_count fall back to defaults when absent. Every other operand must be
      // present, including LoadConst's value and PushTry's finally, which may be null but not
      // missing.
      if (key == "op" || key == "has_input" || key == "arg_count") continue;
      json without = c.written;
      without.erase(key);
      rows.push_back({op + " without " + key, instruction(without), "", "missing field `" + key + "`"});
    }
  }
  return rows;
}

// Comparing whole IrError values also checks that each shape fault is an Invalid, not another
// kind.
TEST(DecodeArtifact, ReportsEachShapeFault) {
  for (const auto& row : fault_rows()) {
    json artifact = minimal_artifact();
    row.mutate(artifact);
    auto decoded = decode_artifact(text_of(artifact, row.raw));
    ASSERT_FALSE(decoded.has_value()) << row.name;
    EXPECT_EQ(decoded.error(), (IrError{IrError::Invalid{row.message}})) << row.name;
  }
}

TEST(DecodeArtifact, ReportsEachTextFault) {
  // Compact dump with no trailing newline, so the appended x is the only trailing data.
  std::string valid = minimal_artifact().dump();
  // 1001 open brackets that are never closed; the expected error is the nesting limit, so depth is
  // reported before the missing closers are reached.
  std::string deep = "{\"x\":" + std::string(json::size_type{1001}, '[') + "}";
  struct Row {
    std::string text;
    std::string_view message;
  };
  const std::vector<Row> rows = {
      {"", "unexpected end"},
      {"@", "unexpected token"},
      {"[tru]", "invalid literal"},
      {"-", "invalid number"},
      {"\"abc", "unterminated string"},
      {R"("\x")", "bad escape"},
      {R"("\u0041")", "unicode escape unsupported"},
      {R"({"envelope":"\u00e9"})", "unicode escape unsupported"},
      {R"("\u12")", "unicode escape unsupported"},
      {"[1 2]", "expected array delimiter"},
      {"{1:2}", "expected object key"},
      {R"({"a" 1})", "expected colon"},
      {R"({"a":1])", "expected object delimiter"},
      {valid + "x", "trailing data"},
      {deep, "nesting too deep"},
      {valid.substr(0, valid.size() - 1) + ",\"x\":\"\xC3\"}", "artifact is not utf-8"},
      {"\"\xED\xA0\x80\"", "artifact is not utf-8"},
      {"\"\xC0\xAF\"", "artifact is not utf-8"},
  };
  for (const auto& row : rows) {
    auto decoded = decode_artifact(row.text);
    ASSERT_FALSE(decoded.has_value()) << row.text;
    EXPECT_EQ(decoded.error().display(), row.message) << row.text;
    // Text faults share the Invalid kind with shape faults; only the message tells them apart.
    EXPECT_TRUE(std::holds_alternative<IrError::Invalid>(decoded.error().kind));
  }
}

}  // namespace
}  // namespace nrx_ir::encode
