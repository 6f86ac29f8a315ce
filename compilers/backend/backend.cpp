#include "compilers/backend/backend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>
#include <tuple>

#include <fmt/core.h>

#include "compilers/backend/budget.hpp"
#include "compilers/backend/lower.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/refusal.hpp"
#include "compilers/backend/write.hpp"
#include "compilers/backend/yields.hpp"
#include "base/utf8.hpp"
#include "engine/ir/validate.hpp"

namespace nrx_backend {
namespace {

using nrx_ir::Opcode;

// A JSON string for readers that expect strict JSON: control characters
// escaped, invalid UTF-8 replaced by U+FFFD.
void quote(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : nrx_base::utf8::lossy(text)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void check_document(const ir::Document& document) {
  auto text = [](const std::string& value) {
    if (!nrx_base::utf8::is_valid(value)) refuse(std::nullopt, message::not_utf8);
  };
  if (document.ir_version != 1) refuse_ir(std::nullopt, message::ir_version, document.ir_version);
  text(document.file);
  text(document.frontend);
  if (document.frontend.empty()) refuse_ir(std::nullopt, message::empty_frontend);
  if (std::ranges::find(nrx_ir::validate::kSupportedSemantics, document.semantics) ==
      nrx_ir::validate::kSupportedSemantics.end()) {
    text(document.semantics);
    refuse_ir(std::nullopt, message::bad_semantics, document.semantics);
  }
}

bool is_compute(Opcode op) { return op == Opcode::Call || (op >= Opcode::Add && op <= Opcode::LoadFunc); }

// The engine features and host capabilities the code uses, in the engine's order.
void declare_needs(nrx_ir::Artifact& artifact) {
  bool used[nrx_ir::kOpcodeCount] = {};
  bool compute = false;
  for (const nrx_ir::Function& function : artifact.program.functions) {
    for (const nrx_ir::Instruction& instruction : function.instructions) {
      used[static_cast<std::size_t>(instruction.opcode())] = true;
      compute = compute || is_compute(instruction.opcode());
    }
  }
  auto any = [&](std::initializer_list<Opcode> ops) {
    return std::ranges::any_of(ops, [&](Opcode op) { return used[static_cast<std::size_t>(op)]; });
  };
  const bool features[] = {
      any({Opcode::Jump, Opcode::JumpIfTrue, Opcode::JumpIfFalse}),
      any({Opcode::Effect}),
      any({Opcode::Sleep}),
      any({Opcode::WaitForEvent}),
      any({Opcode::Invoke}),
      any({Opcode::Fork, Opcode::JoinAll, Opcode::JoinAny}),
      any({Opcode::PushTry, Opcode::PopTry, Opcode::Throw}),
      compute,
  };
  static_assert(std::size(features) == nrx_ir::kEngineFeatureNames.size());
  for (std::size_t i = 0; i < std::size(features); ++i) {
    if (features[i]) artifact.envelope.required_engine_features.push_back({std::string(nrx_ir::kEngineFeatureNames[i])});
  }
  const bool capabilities[] = {
      true, false, any({Opcode::Effect}), any({Opcode::Sleep}), any({Opcode::WaitForEvent}), any({Opcode::Invoke}),
      false,
  };
  static_assert(std::size(capabilities) == nrx_ir::kHostCapabilityNames.size());
  for (std::size_t i = 0; i < std::size(capabilities); ++i) {
    if (capabilities[i]) {
      artifact.envelope.required_host_capabilities.push_back({std::string(nrx_ir::kHostCapabilityNames[i])});
    }
  }
}

// The refusals the front end made itself.
CompileErrors front_end_refusals(const ir::Document& document) {
  CompileErrors out;
  for (const ir::Refused& refused : document.refusals) {
    out.push_back(CompileError{refused.message, refused.file.empty() ? document.file : refused.file, refused.line,
                               refused.column});
  }
  return out;
}

// In source order, a refusal the front end and the back end both made once.
CompileErrors in_source_order(CompileErrors errors) {
  std::ranges::stable_sort(errors, {}, [](const CompileError& e) { return std::pair(e.line, e.column); });
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::string, std::string>> seen;
  std::erase_if(errors,
                [&](const CompileError& e) { return !seen.emplace(e.line, e.column, e.file, e.message).second; });
  return errors;
}

std::expected<std::string, CompileErrors> lower_and_write(const ir::Document& document) {
  check_document(document);
  lower::Lowered lowered = yields::lower(document);
  Noted refusals = budget::check(lowered);
  refusals.insert(refusals.begin(), lowered.refusals.begin(), lowered.refusals.end());
  if (!refusals.empty() || !document.refusals.empty()) {
    CompileErrors errors = front_end_refusals(document);
    for (const Refusal& refusal : refusals) errors.push_back(error_at(refusal, document.file));
    return std::unexpected(in_source_order(std::move(errors)));
  }
  nrx_ir::Artifact artifact;
  artifact.envelope.frontend_id = document.frontend;
  artifact.envelope.frontend_version = std::string(kFrontendVersion);
  artifact.envelope.language_semantics_version = document.semantics;
  artifact.envelope.engine_format_version = nrx_ir::validate::kSupportedFormatVersion;
  artifact.program = std::move(lowered.program);
  declare_needs(artifact);
  // The hash is taken over the text written with an empty hash, then put
  // in its place: the hash member is the first thing in the text.
  std::string text = write::artifact_text(artifact);
  artifact.envelope.artifact_hash = write::sha256(text);
  if (auto valid = nrx_ir::validate::validate(artifact, nrx_ir::EngineCaps::current()); !valid) {
    refuse(std::nullopt, message::invalid_artifact, valid.error().display());
  }
  constexpr std::string_view kHashAt = R"({"envelope":{"artifact_hash":")";
  text.insert(kHashAt.size(), artifact.envelope.artifact_hash);
  return std::expected<std::string, CompileErrors>(std::move(text));
}

}  // namespace

CompileError error_at(const Refusal& refusal, const std::string& file) {
  CompileError error{refusal.message, file, 0, 0};
  if (refusal.span) {
    error.line = refusal.span->start_line;
    error.column = refusal.span->start_column;
  }
  return error;
}

std::string CompileError::display() const {
  return fmt::format("{}:{}:{}: {}", file, line, column, message);
}

std::string CompileError::json_line() const {
  std::string out = R"({"column":)";
  out += std::to_string(column);
  out += R"(,"file":)";
  quote(out, file);
  out += R"(,"line":)";
  out += std::to_string(line);
  out += R"(,"message":)";
  quote(out, message);
  out += "}";
  return out;
}

namespace {

// A document that the back end cannot lower whole while the front end
// refused some of its program is most likely a consequence of how the front
// end stood in for what it refused: its own refusals are what to report.
std::expected<std::string, CompileErrors> lower_or_refuse(const ir::Document& document) {
  auto fatal = [&](CompileError error) -> CompileErrors {
    if (!document.refusals.empty()) return in_source_order(front_end_refusals(document));
    return {std::move(error)};
  };
  try {
    return lower_and_write(document);
  } catch (const Refusal& refusal) {
    return std::unexpected(fatal(error_at(refusal, document.file)));
  } catch (const std::exception& failure) {
    return std::unexpected(fatal(CompileError{fmt::format(message::internal, failure.what()), document.file, 0, 0}));
  }
}

// With NRX_ARTIFACT_LOG naming a file, every compile appends to it: a line
// with the artifact's hash, or a line per refusal. Comparing the sorted logs
// of two test runs shows whether a change of a front end changed any artifact.
void log_outcome(const std::expected<std::string, CompileErrors>& outcome, const std::string& file) {
  const char* log = std::getenv("NRX_ARTIFACT_LOG");
  if (log == nullptr || *log == '\0') return;
  std::string line;
  if (outcome) {
    constexpr std::string_view kHashAt = R"({"envelope":{"artifact_hash":")";
    line = outcome->substr(kHashAt.size(), outcome->find('"', kHashAt.size()) - kHashAt.size());
    line += ' ';
    line += file;
    line += '\n';
  } else {
    for (const CompileError& error : outcome.error()) line += "refused " + error.json_line() + '\n';
  }
  // One write of an O_APPEND descriptor: lines of concurrent compiles never interleave.
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

std::expected<std::string, CompileErrors> compile(const ir::Document& document) {
  auto outcome = lower_or_refuse(document);
  log_outcome(outcome, document.file);
  return outcome;
}

std::expected<std::string, CompileErrors> compile_json(std::string_view text) {
  auto document = read_ir(text);
  if (!document) return std::unexpected(CompileErrors{std::move(document.error())});
  return compile(*document);
}

}  // namespace nrx_backend
