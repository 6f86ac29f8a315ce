/*
 * Renders an IrError as text by visiting its kind variant with Display, which has one overload per
 * alternative and formats that alternative's fields. Invalid returns its stored message unchanged,
 * so reader messages reach callers exactly as written, which the decode tests compare against.
 */
#include "engine/ir/error.hpp"

#include <fmt/core.h>

namespace nrx_ir {
namespace {

// std::visit needs an overload for each alternative, so adding a kind to IrError without one here
// fails to compile.
struct Display {
  std::string operator()(const IrError::UnsupportedFormatVersion& e) const {
    return fmt::format("unsupported engine format version {} (engine supports {})", e.found, e.supported);
  }
  std::string operator()(const IrError::UnsupportedEngineFeature& e) const {
    return fmt::format("required engine feature `{}` is not supported", e.feature);
  }
  std::string operator()(const IrError::UnsupportedHostCapability& e) const {
    return fmt::format("required host capability `{}` is not supported", e.capability);
  }
  std::string operator()(const IrError::NoFunctions&) const { return "artifact has no functions"; }
  std::string operator()(const IrError::MissingEntry& e) const {
    return fmt::format("entry function {} is missing", e.id);
  }
  std::string operator()(const IrError::DuplicateFunction& e) const {
    return fmt::format("duplicate function id {}", e.id);
  }
  // For example target 100, function 0 and count 1 give "jump target 100 is out of range in
  // function 0 (1 instructions)".
  std::string operator()(const IrError::JumpOutOfRange& e) const {
    return fmt::format("jump target {} is out of range in function {} ({} instructions)", e.target, e.function,
                       e.count);
  }
  std::string operator()(const IrError::MissingSpan& e) const {
    return fmt::format("instruction {} in function {} has no matching source span", e.index, e.function);
  }
  std::string operator()(const IrError::EmptyArtifactHash&) const { return "artifact hash must not be empty"; }
  std::string operator()(const IrError::EmptyFrontendId&) const { return "frontend_id must not be empty"; }
  std::string operator()(const IrError::UnsupportedSemantics& e) const {
    return fmt::format("language_semantics_version `{}` is not supported", e.version);
  }
  std::string operator()(const IrError::LocalOutOfRange& e) const {
    return fmt::format("local {} is out of range in function {} ({} locals)", e.local, e.function, e.count);
  }
  // what leads the text: what "w", value 7 and limit 5 give "w 7 exceeds limit 5".
  std::string operator()(const IrError::LimitExceeded& e) const {
    return fmt::format("{} {} exceeds limit {}", e.what, e.value, e.limit);
  }
  std::string operator()(const IrError::Invalid& e) const { return e.message; }
};

}  // namespace

std::string IrError::display() const { return std::visit(Display{}, kind); }

}  // namespace nrx_ir
