/*
 * Builds the two state error kinds and renders them: an `Invalid` error formats its message into
 * the invalid-display template, while any other kind yields the fixed unsupported-encoding text.
 */
#include "engine/state/error.hpp"

#include <fmt/format.h>

#include "engine/state/messages.hpp"

namespace nrx_state::error {

StateError StateError::invalid(std::string message) {
  return StateError{Invalid{std::move(message)}};
}

StateError StateError::unsupported_value_encoding() {
  return StateError{UnsupportedValueEncoding{}};
}

std::string StateError::display() const {
  if (const auto* invalid = std::get_if<Invalid>(&kind)) {
    return fmt::format(msg::kInvalidDisplay, invalid->message);
  }
  return std::string(msg::kUnsupportedValueEncoding);
}

}  // namespace nrx_state::error
