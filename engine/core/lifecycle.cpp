/*
 * Binds a program's start arguments to parameter slots under the artifact's language semantics,
 * turns IR constants into runtime values, and checks a stored continuation's frames against the
 * artifact before a resume. Binding and conversion work together: under the Python-style rule an
 * absent argument is filled from `param_defaults` through `const_to_value`. Frame checks stop at
 * the first bad frame and report it as a ResumeFrames error, whose text the local helper formats
 * from a message template.
 */
#include "engine/core/lifecycle.hpp"

#include <fmt/core.h>

#include "engine/core/messages.hpp"

namespace nrx_core::lifecycle {
namespace {

// Puts the formatted text in the ResumeFrames alternative, so callers can tell resume-check
// failures apart from the runtime errors that `runtime_format` builds.
template <class... Args>
CoreError resume_frames(fmt::format_string<Args...> format, Args&&... args) {
  return CoreError{CoreError::ResumeFrames{fmt::format(format, std::forward<Args>(args)...)}};
}

}  // namespace

std::expected<void, CoreError> bind_program_args(std::string_view language_semantics_version, std::uint32_t param_count,
                                                 const std::vector<std::optional<nrx_ir::ConstValue>>& param_defaults,
                                                 std::vector<Value> args, std::span<Value> params) {
  // Callers size `params` from checked local counts; the bound only keeps a
  // malformed function from writing past its locals.
  std::size_t count = std::min<std::size_t>(param_count, params.size());
  // The JavaScript rule drops extra arguments and leaves unfilled slots as they were, without
  // defaults; with two parameters and args {5, 6, 7} the locals read "5 6 undefined".
  if (language_semantics_version == "ts.subset.v1") {
    for (std::size_t i = 0; i < count && i < args.size(); ++i) params[i] = std::move(args[i]);
    return {};
  }
  // This check runs after the ts branch, so an unknown version fails here and names itself in the
  // error.
  if (language_semantics_version != "py.subset.v1" && language_semantics_version != "rust.subset.v1") {
    return std::unexpected(CoreError::runtime_format(msg::kUnsupportedSemantics, language_semantics_version));
  }
  // Compared with the declared `param_count`, not the clamped `count`; with two parameters and
  // three arguments the message reads "takes 2 ... but 3 were given".
  if (args.size() > param_count) {
    return std::unexpected(CoreError::runtime_format(msg::kTooManyArgs, param_count, args.size()));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i < args.size()) {
      params[i] = std::move(args[i]);
    } else if (i < param_defaults.size() && param_defaults[i]) {
      params[i] = const_to_value(*param_defaults[i]);
    } else {
      // Reports every parameter from here to `param_count`, defaulted ones included: with two
      // parameters, the second defaulted, and no arguments, the loop fails at i = 0 with 2 - 0 = 2
      // missing.
      return std::unexpected(CoreError::runtime_format(msg::kMissingArgs, param_count - args.size()));
    }
  }
  return {};
}

Value const_to_value(const nrx_ir::ConstValue& constant) {
  using C = nrx_ir::ConstValue;
  switch (constant.kind()) {
    case C::Kind::Undefined:
      return Value::undefined();
    case C::Kind::Null:
      return Value::null();
    case C::Kind::Bool:
      return Value::boolean(std::get<bool>(constant.value));
    case C::Kind::Number:
      return Value::number(std::get<double>(constant.value));
    case C::Kind::String:
      return Value::string(std::get<std::string>(constant.value));
  }
  // Reached only by a kind outside the cases listed above.
  return Value::undefined();
}

std::expected<void, CoreError> validate_resume_frames(const nrx_ir::Artifact& artifact,
                                                      const nrx_state::continuation::Continuation& continuation) {
  // Frames are checked in stored order, bottom frame first, so the first failing frame decides the
  // error.
  for (const auto& frame : continuation.frames) {
    const nrx_ir::Function* function = artifact.function(frame.func_id);
    if (!function) return std::unexpected(resume_frames(msg::kFrameFunctionMissing, frame.func_id));
    if (frame.locals.size() != function->local_count) {
      return std::unexpected(resume_frames(msg::kFrameLocals, frame.locals.size(), function->local_count));
    }
    // The pc must point at an instruction, so a pc equal to the count (12 of 12) is rejected.
    if (frame.pc >= function->instructions.size()) {
      return std::unexpected(resume_frames(msg::kFramePc, frame.pc, frame.func_id, function->instructions.size()));
    }
  }
  return {};
}

}  // namespace nrx_core::lifecycle
