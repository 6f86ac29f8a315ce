// The interpreter's one error type. It is not a program exception: the
// program cannot catch it, and the step that raises it ends the call.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "engine/ir/error.hpp"

namespace nrx_core::error {

// A tagged error value: Kind holds one alternative per failure, each with only the fields its
// display text needs. The static factories build the alternatives raised while running.
struct CoreError {
  struct Ir {
    nrx_ir::IrError error;
    bool operator==(const Ir&) const = default;
  };
  struct ArtifactPinned {
    std::string continuation_hash;
    std::string artifact_hash;
    bool operator==(const ArtifactPinned&) const = default;
  };
  // Format versions of the continuation and of the engine, passed to the template in that order.
  struct FormatVersion {
    std::uint32_t continuation;
    std::uint32_t engine;
    bool operator==(const FormatVersion&) const = default;
  };
  struct HostProtocolVersionRequired {
    bool operator==(const HostProtocolVersionRequired&) const = default;
  };
  struct UnsupportedHostProtocolVersion {
    std::uint32_t found;
    std::uint32_t supported;
    bool operator==(const UnsupportedHostProtocolVersion&) const = default;
  };
  struct LanguageMismatch {
    std::string continuation;
    std::string artifact;
    bool operator==(const LanguageMismatch&) const = default;
  };
  struct ResumeFrames {
    std::string message;
    bool operator==(const ResumeFrames&) const = default;
  };
  // The views own no text, so the names they point at must outlive the error.
  struct ResponseMismatch {
    std::string_view response;  // static names
    std::string_view request;
    bool operator==(const ResponseMismatch&) const = default;
  };
  struct StackUnderflow {
    bool operator==(const StackUnderflow&) const = default;
  };
  struct Runtime {
    std::string message;
    bool operator==(const Runtime&) const = default;
  };
  // The function id and pc where no runnable instruction was found; the engine tests show it past
  // a function's end and for an out-of-range local.
  struct UnknownInstruction {
    std::uint32_t function;
    std::uint32_t pc;
    bool operator==(const UnknownInstruction&) const = default;
  };
  struct NoActiveFrame {
    bool operator==(const NoActiveFrame&) const = default;
  };

  // Alternatives in tag order 0 to 11.
  using Kind = std::variant<Ir, ArtifactPinned, FormatVersion, HostProtocolVersionRequired,
                            UnsupportedHostProtocolVersion, LanguageMismatch, ResumeFrames, ResponseMismatch,
                            StackUnderflow, Runtime, UnknownInstruction, NoActiveFrame>;

  // The const char* overload settles a string literal, which would be ambiguous between the
  // std::string and std::string_view overloads; those two build a std::string.
  static CoreError runtime(std::string message) { return CoreError{Runtime{std::move(message)}}; }
  static CoreError runtime(std::string_view message) { return runtime(std::string(message)); }
  static CoreError runtime(const char* message) { return runtime(std::string(message)); }
  // A runtime error from one of the message templates and its arguments.
  template <class... Args>
  static CoreError runtime_format(fmt::format_string<const Args&...> format, const Args&... args) {
    return runtime(fmt::format(format, args...));
  }
  // Alternatives without fields, plus UnknownInstruction, get their own factories.
  static CoreError stack_underflow() { return CoreError{StackUnderflow{}}; }
  static CoreError no_active_frame() { return CoreError{NoActiveFrame{}}; }
  static CoreError unknown_instruction(std::uint32_t function, std::uint32_t pc) {
    return CoreError{UnknownInstruction{function, pc}};
  }

  // The display text, exactly as users see it.
  std::string display() const;

  // Equal only when both hold the same alternative with equal fields, as std::variant compares.
  bool operator==(const CoreError&) const = default;

  Kind kind;
};

// Stops the build if CoreError no longer meets the nrx_base::DisplayedError concept.
static_assert(nrx_base::DisplayedError<CoreError>);

}  // namespace nrx_core::error
