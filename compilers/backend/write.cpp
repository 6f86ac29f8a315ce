/*
 * Builds the artifact's JSON text by hand, appending everything to one string held by a Writer.
 * The artifact method writes the envelope and then the program; the program writes each function,
 * each function writes its instructions, and each instruction writes its constant or span. Every
 * member name is written in a fixed order, matching byte order of the keys, so no sorting happens
 * at run time. Any new field must be placed where its key sorts. artifact_text runs one Writer and
 * returns its buffer, and sha256 tags a digest of any text.
 */
#include "compilers/backend/write.hpp"

#include <charconv>
#include <cmath>

#include "system/digest.hpp"

namespace nrx_backend::write {
namespace {

using nrx_ir::ConstValue;
using nrx_ir::Instruction;

// Holds no state but out, the text written so far; each method appends one complete JSON value or
// member, and callers supply the commas between them.
class Writer {
 public:
  std::string out;

  void raw(std::string_view text) { out.append(text); }

  // Copies each run of ordinary bytes with one append and breaks it only at a character that needs
  // escaping. For example, a"b appends a, then \", then b. Bytes at or above 0x80 and the other
  // control characters pass through unchanged.
  void string(std::string_view text) {
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char* escape = nullptr;
      switch (text[i]) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        // Leaves start where it is, so this byte joins the run that is copied later.
        default: continue;
      }
      out.append(text.substr(start, i - start));
      out.append(escape);
      // The next run begins just past the escaped byte; the append after the loop writes the tail,
      // or nothing when the text ended in an escape.
      start = i + 1;
    }
    out.append(text.substr(start));
    out.push_back('"');
  }

  // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room
  // here.
  void integer(std::uint64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
  }

  // to_chars with no format gives the shortest text that reads back as the same double, and -0 is
  // written as -0.
  void number(double value) {
    // JSON has no NaN or infinity, so they leave as the strings the reader expects rather than as
    // numbers.
    if (std::isnan(value)) return string("NaN");
    if (std::isinf(value)) return string(value > 0 ? "Infinity" : "-Infinity");
    // 32 bytes cover the longest shortest form of a double, such as a negative subnormal with 17
    // digits and a three-digit exponent.
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
  }

  void key(std::string_view name) {
    string(name);
    out.push_back(':');
  }

  // Each constant is an object whose "t" names its kind; "v", when present, follows it because it
  // sorts after "t".
  void constant(const ConstValue& value) {
    switch (value.kind()) {
      case ConstValue::Kind::Undefined: return raw(R"({"t":"undefined"})");
      case ConstValue::Kind::Null: return raw(R"({"t":"null"})");
      case ConstValue::Kind::Bool:
        return raw(std::get<bool>(value.value) ? R"({"t":"bool","v":true})" : R"({"t":"bool","v":false})");
      case ConstValue::Kind::Number:
        raw(R"({"t":"number","v":)");
        number(std::get<double>(value.value));
        return raw("}");
      case ConstValue::Kind::String:
        raw(R"({"t":"string","v":)");
        string(std::get<std::string>(value.value));
        return raw("}");
    }
  }

  // Operand members first, in key order; then "op", which sorts after
  // every operand key but "target" and "value".
  void instruction(const Instruction& instruction) {
    raw("{");
    // Each member written here ends with a comma, because "op" always follows.
    std::visit([this](const auto& op) { operands(op); }, instruction.operands);
    std::string_view name = nrx_ir::opcode_name(instruction.opcode());
    raw(R"("op":)");
    string(name);
    // These members begin with a comma and sort after "op". A jump becomes {"op":...,"target":5}.
    std::visit([this](const auto& op) { trailing_operands(op); }, instruction.operands);
    raw("}");
  }

  template <class Op>
  void operands(const Op& op) {
    using I = Instruction;
    // Within each branch the members go in key order: "argc" before "func", "count" before
    // "join_pc", "catch" before "finally".
    if constexpr (std::is_same_v<Op, I::LoadLocal> || std::is_same_v<Op, I::StoreLocal>) {
      member("local", op.local);
    } else if constexpr (std::is_same_v<Op, I::SetProp> || std::is_same_v<Op, I::GetProp>) {
      key("key");
      string(op.key);
      raw(",");
    } else if constexpr (std::is_same_v<Op, I::Call>) {
      member("argc", op.argc);
      member("func", op.func);
    } else if constexpr (std::is_same_v<Op, I::Effect>) {
      raw(op.has_input ? R"("has_input":true,)" : R"("has_input":false,)");
    } else if constexpr (std::is_same_v<Op, I::Invoke>) {
      member("arg_count", op.arg_count);
    } else if constexpr (std::is_same_v<Op, I::Fork>) {
      member("count", op.count);
      member("join_pc", op.join_pc);
    } else if constexpr (std::is_same_v<Op, I::ArrayIndex> || std::is_same_v<Op, I::EnvGet> ||
                         std::is_same_v<Op, I::EnvSet> || std::is_same_v<Op, I::EnvSlot>) {
      member("index", op.index);
    } else if constexpr (std::is_same_v<Op, I::NewEnv>) {
      member("count", op.count);
    } else if constexpr (std::is_same_v<Op, I::NewClosure> || std::is_same_v<Op, I::LoadFunc>) {
      member("func", op.func);
    } else if constexpr (std::is_same_v<Op, I::CallClosure>) {
      member("argc", op.argc);
    } else if constexpr (std::is_same_v<Op, I::PushTry>) {
      member("catch", op.catch_);
      raw(R"("finally":)");
      // An absent finally is written as null rather than omitted, so every PushTry carries both
      // keys.
      if (op.finally) {
        integer(*op.finally);
      } else {
        raw("null");
      }
      raw(",");
    }
  }

  template <class Op>
  void trailing_operands(const Op& op) {
    using I = Instruction;
    if constexpr (std::is_same_v<Op, I::Jump> || std::is_same_v<Op, I::JumpIfTrue> ||
                  std::is_same_v<Op, I::JumpIfFalse>) {
      raw(R"(,"target":)");
      integer(op.target);
    } else if constexpr (std::is_same_v<Op, I::LoadConst>) {
      raw(R"(,"value":)");
      constant(op.value);
    }
  }

  // The trailing comma relies on another member, at least "op", always coming after.
  void member(std::string_view name, std::uint64_t value) {
    key(name);
    integer(value);
    raw(",");
  }

  // Keys are written in byte order: end_column, end_line, file, start_column, start_line.
  void span(const std::optional<nrx_ir::SourceSpan>& span) {
    if (!span) return raw("null");
    raw(R"({"end_column":)");
    integer(span->end_column);
    raw(R"(,"end_line":)");
    integer(span->end_line);
    raw(R"(,"file":)");
    string(span->file);
    raw(R"(,"start_column":)");
    integer(span->start_column);
    raw(R"(,"start_line":)");
    integer(span->start_line);
    raw("}");
  }

  // Puts a comma before every item but the first; an empty range gives [].
  template <class List, class Each>
  void list(const List& items, Each&& each) {
    raw("[");
    bool first = true;
    for (const auto& item : items) {
      if (!first) raw(",");
      first = false;
      each(item);
    }
    raw("]");
  }

  // Members are written in key order: id, instructions, local_count, name, param_count,
  // param_defaults, spans.
  void function(const nrx_ir::Function& function) {
    raw(R"({"id":)");
    integer(function.id);
    raw(R"(,"instructions":)");
    list(function.instructions, [this](const Instruction& i) { instruction(i); });
    raw(R"(,"local_count":)");
    integer(function.local_count);
    raw(R"(,"name":)");
    string(function.name);
    raw(R"(,"param_count":)");
    integer(function.param_count);
    raw(R"(,"param_defaults":)");
    // A parameter with no default is written as null, which keeps param_defaults aligned with the
    // parameters by position.
    list(function.param_defaults, [this](const std::optional<ConstValue>& value) {
      if (value) {
        constant(*value);
      } else {
        raw("null");
      }
    });
    raw(R"(,"spans":)");
    list(function.spans, [this](const std::optional<nrx_ir::SourceSpan>& s) { span(s); });
    raw("}");
  }

  // Envelope keys follow byte order, and "envelope" itself sorts before "program".
  void artifact(const nrx_ir::Artifact& artifact) {
    const nrx_ir::Envelope& envelope = artifact.envelope;
    raw(R"({"envelope":{"artifact_hash":)");
    string(envelope.artifact_hash);
    raw(R"(,"engine_format_version":)");
    integer(envelope.engine_format_version);
    raw(R"(,"frontend_id":)");
    string(envelope.frontend_id);
    raw(R"(,"frontend_version":)");
    string(envelope.frontend_version);
    raw(R"(,"language_semantics_version":)");
    string(envelope.language_semantics_version);
    raw(R"(,"required_engine_features":)");
    list(envelope.required_engine_features, [this](const auto& f) { string(f.name); });
    raw(R"(,"required_host_capabilities":)");
    list(envelope.required_host_capabilities, [this](const auto& c) { string(c.name); });
    raw(R"(,"runtime_modules":)");
    list(envelope.runtime_modules, [this](const nrx_ir::RuntimeModule& m) {
      raw(R"({"id":)");
      string(m.id);
      raw(R"(,"kind":)");
      string(m.kind);
      raw("}");
    });
    raw(R"(},"program":{"entry":)");
    integer(artifact.program.entry);
    raw(R"(,"functions":)");
    list(artifact.program.functions, [this](const nrx_ir::Function& f) { function(f); });
    raw("}}");
  }
};

}  // namespace

// A fresh Writer for each call; its buffer is moved out rather than copied.
std::string artifact_text(const nrx_ir::Artifact& artifact) {
  Writer writer;
  writer.artifact(artifact);
  return std::move(writer.out);
}

// The "sha256:" prefix names the algorithm inside the value itself.
std::string sha256(std::string_view text) {
  return "sha256:" + norvane_system::digest::sha256_hex(text);
}

}  // namespace nrx_backend::write
