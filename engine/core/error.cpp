/*
 * Turns each CoreError alternative into the text users see. std::visit calls the Display overload
 * for the alternative held: some fill a template from msg with the alternative's fields, some
 * return a message stored in the error, and Ir forwards to the wrapped IR error's own display.
 */
#include "engine/core/error.hpp"

#include <fmt/core.h>

#include "engine/core/messages.hpp"

namespace nrx_core::error {
namespace {

// std::visit needs an overload here for every alternative of CoreError::Kind, so adding an
// alternative without one stops the build. Fields go to the templates in declaration order, for
// example continuation before artifact.
struct Display {
  std::string operator()(const CoreError::Ir& e) const { return e.error.display(); }
  std::string operator()(const CoreError::ArtifactPinned& e) const {
    return fmt::format(msg::kArtifactPinned, e.continuation_hash, e.artifact_hash);
  }
  std::string operator()(const CoreError::FormatVersion& e) const {
    return fmt::format(msg::kFormatVersion, e.continuation, e.engine);
  }
  std::string operator()(const CoreError::HostProtocolVersionRequired&) const {
    return std::string(msg::kHostProtocolVersionRequired);
  }
  std::string operator()(const CoreError::UnsupportedHostProtocolVersion& e) const {
    return fmt::format(msg::kUnsupportedHostProtocolVersion, e.found, e.supported);
  }
  std::string operator()(const CoreError::LanguageMismatch& e) const {
    return fmt::format(msg::kLanguageMismatch, e.continuation, e.artifact);
  }
  std::string operator()(const CoreError::ResumeFrames& e) const { return e.message; }
  std::string operator()(const CoreError::ResponseMismatch& e) const {
    return fmt::format(msg::kResponseMismatch, e.response, e.request);
  }
  std::string operator()(const CoreError::StackUnderflow&) const { return std::string(msg::kStackUnderflow); }
  std::string operator()(const CoreError::Runtime& e) const { return e.message; }
  std::string operator()(const CoreError::UnknownInstruction& e) const {
    return fmt::format(msg::kUnknownInstruction, e.function, e.pc);
  }
  std::string operator()(const CoreError::NoActiveFrame&) const { return std::string(msg::kNoActiveFrame); }
};

}  // namespace

// The visitor is stateless, so a fresh Display serves each call.
std::string CoreError::display() const { return std::visit(Display{}, kind); }

}  // namespace nrx_core::error
