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

std::string_view StateError::message() const {
  if (const auto* invalid = std::get_if<Invalid>(&kind)) return invalid->message;
  return {};
}

std::string to_string(const StateError& error) {
  if (error.is_invalid()) return fmt::format(fmt::runtime(msg::kInvalidDisplay), error.message());
  return std::string(msg::kUnsupportedValueEncoding);
}

}  // namespace nrx_state::error
