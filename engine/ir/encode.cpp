/*
 * Decodes artifact JSON text into an Artifact. decode_artifact checks UTF-8, parses the text, then
 * reads the envelope and the program. Each reader descends through small field helpers that return
 * either the value or an IrError, and NRX_TRY hands the first error straight back to the caller,
 * so decoding stops at the first problem found. Instructions are read by opcode name: opcodes with
 * operands have their own cases, and the rest are built with default operands from their tag.
 * Strings are copied out of the parsed document, so the Artifact does not depend on it.
 */
#include "engine/ir/encode.hpp"

#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "engine/ir/json.hpp"
#include "base/utf8.hpp"

namespace nrx_ir::encode {
namespace {

using json::Json;
using Object = Json::Object;
using JsonArray = Json::Array;
template <class T>
using Result = std::expected<T, IrError>;

// Binds `name` to the value of `expr`, or returns its error from the caller.
#define NRX_TRY(name, expr)                                                  \
  auto name##_result = (expr);                                               \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto&& name = *name##_result

// Fixed messages for Invalid errors; those containing `{}` are fmt format strings, filled with the
// offending name or tag.
constexpr std::string_view kNotUtf8 = "artifact is not utf-8";
constexpr std::string_view kUnknownInstruction = "unknown instruction `{}`";
constexpr std::string_view kUnknownConstTag = "unknown const tag `{}`";
constexpr std::string_view kBoolConst = "bool const";
constexpr std::string_view kNumberConst = "number const";
constexpr std::string_view kNumberConstString = "number const must be finite or NaN/Infinity/-Infinity";
constexpr std::string_view kEffectHasInput = "Effect has_input must be a boolean";
constexpr std::string_view kInvokeArgCount = "Invoke arg_count must be an integer";

// Every message in this file becomes IrError::Invalid, whose display is the message unchanged.
std::unexpected<IrError> fail(std::string_view message) {
  return std::unexpected(IrError{IrError::Invalid{std::string(message)}});
}

// Returns a pointer into the parsed document, valid only while the Json it came from lives;
// decode_artifact keeps root in scope until the Artifact is built.
Result<const Object*> object_of(const Json& value) {
  NRX_TRY(members, value.as_object());
  return &members.get();
}

Result<const JsonArray*> array_of(const Json& value) {
  NRX_TRY(elements, value.as_array());
  return &elements.get();
}

// A required member: a missing key comes back as Json::get's error.
Result<const Json*> field(const Object& members, std::string_view key) {
  NRX_TRY(value, Json::get(members, key));
  return &value.get();
}

// A member that may be absent: null when it is.
const Json* optional_field(const Object& members, std::string_view key) {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

Result<const Object*> object_field(const Object& members, std::string_view key) {
  NRX_TRY(value, field(members, key));
  return object_of(*value);
}

Result<const JsonArray*> array_field(const Object& members, std::string_view key) {
  NRX_TRY(value, field(members, key));
  return array_of(*value);
}

Result<std::string> string_field(const Object& members, std::string_view key) {
  NRX_TRY(value, field(members, key));
  NRX_TRY(text, value->as_str());
  return std::string(text);
}

Result<std::uint32_t> u32_field(const Object& members, std::string_view key) {
  NRX_TRY(value, field(members, key));
  return value->as_u32();
}

// Reads every element of an array field in order with `read`.
template <class T, class Read>
Result<std::vector<T>> read_each(const JsonArray& elements, Read read) {
  // Stops at the first element that fails and returns its error; no partial list is kept.
  std::vector<T> out;
  out.reserve(elements.size());
  for (const Json& element : elements) {
    NRX_TRY(item, read(element));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::string> read_string(const Json& value) {
  NRX_TRY(text, value.as_str());
  return std::string(text);
}

Result<RuntimeModule> read_runtime_module(const Json& value) {
  NRX_TRY(members, object_of(value));
  NRX_TRY(id, string_field(*members, "id"));
  NRX_TRY(kind, string_field(*members, "kind"));
  return RuntimeModule{std::move(id), std::move(kind)};
}

Result<Envelope> read_envelope(const Object& members) {
  Envelope envelope;
  // Members are read in a fixed order, so when several are wrong, the first one in this order is
  // the one reported.
  NRX_TRY(hash, string_field(members, "artifact_hash"));
  envelope.artifact_hash = std::move(hash);
  NRX_TRY(frontend_id, string_field(members, "frontend_id"));
  envelope.frontend_id = std::move(frontend_id);
  NRX_TRY(frontend_version, string_field(members, "frontend_version"));
  envelope.frontend_version = std::move(frontend_version);
  NRX_TRY(semantics, string_field(members, "language_semantics_version"));
  envelope.language_semantics_version = std::move(semantics);
  NRX_TRY(format, u32_field(members, "engine_format_version"));
  envelope.engine_format_version = format;

  NRX_TRY(features_json, array_field(members, "required_engine_features"));
  // Each feature name is taken as written; nothing here checks whether it is known or supported.
  NRX_TRY(features, read_each<EngineFeature>(*features_json, [](const Json& v) -> Result<EngineFeature> {
    NRX_TRY(name, read_string(v));
    return EngineFeature{std::move(name)};
  }));
  envelope.required_engine_features = std::move(features);

  NRX_TRY(capabilities_json, array_field(members, "required_host_capabilities"));
  NRX_TRY(capabilities, read_each<HostCapability>(*capabilities_json, [](const Json& v) -> Result<HostCapability> {
    NRX_TRY(name, read_string(v));
    return HostCapability{std::move(name)};
  }));
  envelope.required_host_capabilities = std::move(capabilities);

  NRX_TRY(modules_json, array_field(members, "runtime_modules"));
  NRX_TRY(modules, read_each<RuntimeModule>(*modules_json, read_runtime_module));
  envelope.runtime_modules = std::move(modules);
  return envelope;
}

Result<double> read_number_const(const Json& v) {
  if (v.is_number()) {
    // A JSON number must be finite; non-finite values come only from the string form below.
    if (!std::isfinite(v.number())) return fail(kNumberConst);
    return v.number();
  }
  if (!v.is_string()) return fail(kNumberConst);
  // A string is accepted only when json::non_finite_number recognizes it; any other string gets
  // kNumberConstString.
  if (auto number = json::non_finite_number(v.string())) return *number;
  return fail(kNumberConstString);
}

Result<ConstValue> read_const(const Json& value) {
  NRX_TRY(members, object_of(value));
  NRX_TRY(tag, string_field(*members, "t"));
  // undefined and null carry no payload, so they return before "v" is looked up.
  if (tag == "undefined") return ConstValue{ConstValue::Undefined{}};
  if (tag == "null") return ConstValue{ConstValue::Null{}};
  // The tag is checked before "v" is read, so an unknown tag reports itself rather than a missing
  // value.
  if (tag != "bool" && tag != "number" && tag != "string") {
    return fail(fmt::format(kUnknownConstTag, tag));
  }
  NRX_TRY(v, field(*members, "v"));
  if (tag == "bool") {
    if (!v->is_bool()) return fail(kBoolConst);
    return ConstValue{v->bool_value()};
  }
  if (tag == "number") {
    NRX_TRY(number, read_number_const(*v));
    return ConstValue{number};
  }
  // Only the "string" tag reaches here.
  NRX_TRY(text, read_string(*v));
  return ConstValue{std::move(text)};
}

Result<std::optional<ConstValue>> read_default(const Json& value) {
  // A null entry means that parameter has no default.
  if (value.is_null()) return std::nullopt;
  NRX_TRY(constant, read_const(value));
  return std::optional<ConstValue>(std::move(constant));
}

Result<std::optional<SourceSpan>> read_span(const Json& value) {
  // A null span is kept as an empty entry, so the list stays parallel to the instructions.
  if (value.is_null()) return std::nullopt;
  NRX_TRY(members, object_of(value));
  SourceSpan span;
  // All four positions are required u32 members; nothing here checks how they relate to each
  // other.
  NRX_TRY(file, string_field(*members, "file"));
  span.file = std::move(file);
  NRX_TRY(start_line, u32_field(*members, "start_line"));
  NRX_TRY(start_column, u32_field(*members, "start_column"));
  NRX_TRY(end_line, u32_field(*members, "end_line"));
  NRX_TRY(end_column, u32_field(*members, "end_column"));
  span.start_line = start_line;
  span.start_column = start_column;
  span.end_line = end_line;
  span.end_column = end_column;
  return std::optional<SourceSpan>(std::move(span));
}

// An instruction without operands, built from its tag.
template <std::size_t... Tags>
Instruction operandless(Opcode opcode, std::index_sequence<Tags...>) {
  using Make = Instruction (*)();
  // The table holds one maker per variant alternative, indexed by tag, and is built once per
  // instantiation. The lookup relies on an opcode's numeric value being the index of its operand
  // type in Instruction::Operands.
  static constexpr Make kMake[] = {
      +[]() -> Instruction { return {std::variant_alternative_t<Tags, Instruction::Operands>{}}; }...};
  return kMake[static_cast<std::size_t>(opcode)]();
}

template <class Op>
Result<Instruction> with_u32(const Object& members, std::string_view key) {
  NRX_TRY(n, u32_field(members, key));
  return Instruction{Op{n}};
}

template <class Op>
Result<Instruction> with_string(const Object& members, std::string_view key) {
  NRX_TRY(text, string_field(members, key));
  return Instruction{Op{std::move(text)}};
}

Result<Instruction> read_effect(const Object& members) {
  // An absent has_input means no input; a present one must be a JSON boolean, not a number such as
  // 0 or 1.
  const Json* has_input = optional_field(members, "has_input");
  if (has_input == nullptr) return Instruction{Instruction::Effect{false}};
  if (!has_input->is_bool()) return fail(kEffectHasInput);
  return Instruction{Instruction::Effect{has_input->bool_value()}};
}

Result<Instruction> read_invoke(const Object& members) {
  const Json* arg_count = optional_field(members, "arg_count");
  // An absent arg_count means zero arguments.
  if (arg_count == nullptr) return Instruction{Instruction::Invoke{0}};
  auto n = arg_count->as_u32();
  // as_u32's error is replaced by a message naming the field.
  if (!n) return fail(kInvokeArgCount);
  return Instruction{Instruction::Invoke{*n}};
}

Result<Instruction> read_push_try(const Object& members) {
  NRX_TRY(catch_pc, u32_field(members, "catch"));
  // "finally" must be present, but a null value means the try has no finally block.
  NRX_TRY(finally_json, field(members, "finally"));
  std::optional<Pc> finally_pc;
  if (!finally_json->is_null()) {
    NRX_TRY(pc, finally_json->as_u32());
    finally_pc = pc;
  }
  return Instruction{Instruction::PushTry{catch_pc, finally_pc}};
}

Result<Instruction> read_operands(Opcode opcode, const Object& members) {
  using I = Instruction;
  switch (opcode) {
    case Opcode::Jump: return with_u32<I::Jump>(members, "target");
    case Opcode::JumpIfTrue: return with_u32<I::JumpIfTrue>(members, "target");
    case Opcode::JumpIfFalse: return with_u32<I::JumpIfFalse>(members, "target");
    case Opcode::LoadLocal: return with_u32<I::LoadLocal>(members, "local");
    case Opcode::StoreLocal: return with_u32<I::StoreLocal>(members, "local");
    // The constant sits under "value" in the same tagged form that read_const expects.
    case Opcode::LoadConst: {
      NRX_TRY(value, field(members, "value"));
      NRX_TRY(constant, read_const(*value));
      return I{I::LoadConst{std::move(constant)}};
    }
    case Opcode::SetProp: return with_string<I::SetProp>(members, "key");
    case Opcode::GetProp: return with_string<I::GetProp>(members, "key");
    case Opcode::Call: {
      NRX_TRY(func, u32_field(members, "func"));
      NRX_TRY(argc, u32_field(members, "argc"));
      return I{I::Call{func, argc}};
    }
    case Opcode::Effect: return read_effect(members);
    case Opcode::Invoke: return read_invoke(members);
    // Fork reads both count and join_pc; only join_pc is later treated as a jump target.
    case Opcode::Fork: {
      NRX_TRY(count, u32_field(members, "count"));
      NRX_TRY(join_pc, u32_field(members, "join_pc"));
      return I{I::Fork{count, join_pc}};
    }
    case Opcode::ArrayIndex: return with_u32<I::ArrayIndex>(members, "index");
    case Opcode::NewEnv: return with_u32<I::NewEnv>(members, "count");
    case Opcode::NewClosure: return with_u32<I::NewClosure>(members, "func");
    case Opcode::EnvGet: return with_u32<I::EnvGet>(members, "index");
    case Opcode::EnvSet: return with_u32<I::EnvSet>(members, "index");
    case Opcode::EnvSlot: return with_u32<I::EnvSlot>(members, "index");
    case Opcode::CallClosure: return with_u32<I::CallClosure>(members, "argc");
    case Opcode::LoadFunc: return with_u32<I::LoadFunc>(members, "func");
    case Opcode::PushTry: return read_push_try(members);
    // Any opcode without a case here is built with default operands, and any other members of its
    // JSON object are ignored.
    default: return operandless(opcode, std::make_index_sequence<kOpcodeCount>{});
  }
}

Result<Instruction> read_instruction(const Json& value) {
  NRX_TRY(members, object_of(value));
  NRX_TRY(name, string_field(*members, "op"));
  // Names are matched exactly against kOpcodeNames, and the error quotes the name that was not
  // recognized.
  auto opcode = parse_opcode(name);
  if (!opcode) return fail(fmt::format(kUnknownInstruction, name));
  return read_operands(*opcode, *members);
}

Result<Function> read_function(const Json& value) {
  NRX_TRY(members, object_of(value));
  Function function;
  NRX_TRY(id, u32_field(*members, "id"));
  function.id = id;
  NRX_TRY(name, string_field(*members, "name"));
  function.name = std::move(name);
  NRX_TRY(param_count, u32_field(*members, "param_count"));
  function.param_count = param_count;
  NRX_TRY(local_count, u32_field(*members, "local_count"));
  function.local_count = local_count;

  // param_defaults may be absent or null; both leave the list empty, so no parameter then has a
  // default.
  const Json* defaults_json = optional_field(*members, "param_defaults");
  if (defaults_json != nullptr && !defaults_json->is_null()) {
    NRX_TRY(elements, array_of(*defaults_json));
    NRX_TRY(defaults, read_each<std::optional<ConstValue>>(*elements, read_default));
    function.param_defaults = std::move(defaults);
  }

  // Both instructions and spans are required arrays, though either may be empty.
  NRX_TRY(instructions_json, array_field(*members, "instructions"));
  NRX_TRY(instructions, read_each<Instruction>(*instructions_json, read_instruction));
  function.instructions = std::move(instructions);

  NRX_TRY(spans_json, array_field(*members, "spans"));
  NRX_TRY(spans, read_each<std::optional<SourceSpan>>(*spans_json, read_span));
  function.spans = std::move(spans);
  return function;
}

Result<artifact::Program> read_program(const Object& members) {
  artifact::Program program;
  // entry is only read here; nothing in this file checks that a function with that id exists.
  NRX_TRY(entry, u32_field(members, "entry"));
  program.entry = entry;
  NRX_TRY(functions_json, array_field(members, "functions"));
  NRX_TRY(functions, read_each<Function>(*functions_json, read_function));
  program.functions = std::move(functions);
  return program;
}

}  // namespace

std::expected<Artifact, IrError> decode_artifact(std::string_view text) {
  // Text that is not UTF-8 would pass through unchanged into names and
  // constants and only fail later, when state holding it is written.
  if (!nrx_base::utf8::is_valid(text)) return fail(kNotUtf8);
  // Parse errors come back from Json::parse unchanged.
  NRX_TRY(root, Json::parse(text));
  NRX_TRY(top, object_of(root));
  // The top level must be an object holding both envelope and program; the envelope is read first,
  // so its errors are the ones reported.
  NRX_TRY(envelope_json, object_field(*top, "envelope"));
  NRX_TRY(envelope, read_envelope(*envelope_json));
  NRX_TRY(program_json, object_field(*top, "program"));
  NRX_TRY(program, read_program(*program_json));
  return Artifact{std::move(envelope), std::move(program)};
}

}  // namespace nrx_ir::encode
